// The stream's active health warnings, in the order their ids first arrived. A warning that
// arrives again under the same id replaces the old one where it stands.

export interface StreamWarning {
  id: string;
  category: string;
  message: string;
}

export function addWarning(list: readonly StreamWarning[], w: StreamWarning): StreamWarning[] {
  const at = list.findIndex((x) => x.id === w.id);
  if (at < 0) return [...list, w];
  const next = list.slice();
  next[at] = w;
  return next;
}

export function removeWarning(list: readonly StreamWarning[], id: string): StreamWarning[] {
  return list.some((x) => x.id === id) ? list.filter((x) => x.id !== id) : (list as StreamWarning[]);
}

/** A warning payload as it came over the bridge, or null when it is not one. */
export function asWarning(payload: unknown): StreamWarning | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.id !== "string") return null;
  return { id: p.id, category: String(p.category ?? ""), message: String(p.message ?? "") };
}
