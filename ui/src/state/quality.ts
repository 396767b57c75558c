// The stream quality chosen on the slider, in slider order, and its stored form.
import type { PageStorage } from "./observable.ts";

export const QUALITIES = ["p540", "p1080", "p1296", "p2160"] as const;
export type Quality = (typeof QUALITIES)[number];
export const QUALITY_LABELS: Record<Quality, string> = {
  p540: "Low",
  p1080: "Standard",
  p1296: "High",
  p2160: "Best",
};
export const QUALITY_KEY = "orvelstream.quality";
export const DEFAULT_QUALITY: Quality = "p1080";

export function isQuality(v: unknown): v is Quality {
  return typeof v === "string" && (QUALITIES as readonly string[]).includes(v);
}

export function readStoredQuality(storage: PageStorage): Quality {
  const stored = storage.getItem(QUALITY_KEY);
  return isQuality(stored) ? stored : DEFAULT_QUALITY;
}

export function storeQuality(storage: PageStorage, q: Quality): void {
  storage.setItem(QUALITY_KEY, q);
}

/** The quality at a slider index; indexes outside 0…3 are clamped. */
export function qualityAt(index: number): Quality {
  const i = Math.min(QUALITIES.length - 1, Math.max(0, Math.round(Number.isFinite(index) ? index : 0)));
  return QUALITIES[i];
}

export function qualityIndex(q: Quality): number {
  return QUALITIES.indexOf(q);
}
