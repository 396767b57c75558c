// A turning ring; the class picks its size and colour from the style sheet.
export function Spinner({ kind }: { kind: "status-spinner" | "room-spinner" | "root-spinner" }) {
  return <span class={kind} role="progressbar" aria-busy="true" />;
}
