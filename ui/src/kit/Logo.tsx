import logoUrl from "./logo.svg";

/** The maker's wordmark. */
export function Logo() {
  return <img class="orvel-logo" src={logoUrl} alt="Orvel" draggable={false} />;
}
