// Geometry of the slider: the thumb's centre travels between 11 px from either end of the strip
// (half the 22 px grown thumb), so the thumb never leaves the strip.
export const THUMB_INSET = 11;

export interface SliderRange {
  min: number;
  max: number;
  step: number;
}

/** Where value sits between min and max, 0…1 (0 when the range is empty). */
export function normOf(value: number, { min, max }: SliderRange): number {
  return max === min ? 0 : (value - min) / (max - min);
}

/** Horizontal position in px of the thumb's centre and the fill's end. */
export function positionOf(norm: number, width: number): number {
  return THUMB_INSET + (width - 2 * THUMB_INSET) * norm;
}

/** The value under the pointer at client x, for a strip whose left edge is `left`. */
export function valueAtPointer(x: number, left: number, width: number, { min, max, step }: SliderRange): number {
  const span = Math.max(0, width - 2 * THUMB_INSET);
  let t = (x - left - THUMB_INSET) / span;
  // A strip too narrow for the thumb (span 0) gives ±Infinity or NaN: pin it to an end.
  if (Number.isNaN(t)) t = 0;
  t = Math.min(1, Math.max(0, t));
  let v = min + t * (max - min);
  if (step > 0) v = min + Math.round((v - min) / step) * step;
  return Math.min(max, Math.max(min, v));
}

/** Horizontal placement of tick label `index` of `count`: its anchor in px and how far the label
 *  shifts left by its own width (first 0 %, last 100 %, the others 50 %). */
export function tickPlacement(index: number, count: number, width: number): { left: number; shiftPercent: number } {
  const norm = count > 1 ? index / (count - 1) : 0;
  const shiftPercent = index === 0 ? 0 : index === count - 1 ? 100 : 50;
  return { left: positionOf(norm, width), shiftPercent };
}

/** The value a key press moves the slider to: one step down (Left, Down) or up (Right, Up), or to
 *  either end (Home, End), clamped to min…max; null for any other key. */
export function valueForKey(key: string, value: number, { min, max, step }: SliderRange): number | null {
  const by = step > 0 ? step : 1;
  let v: number;
  switch (key) {
    case "ArrowLeft":
    case "ArrowDown":
      v = value - by;
      break;
    case "ArrowRight":
    case "ArrowUp":
      v = value + by;
      break;
    case "Home":
      v = min;
      break;
    case "End":
      v = max;
      break;
    default:
      return null;
  }
  return Math.min(max, Math.max(min, v));
}
