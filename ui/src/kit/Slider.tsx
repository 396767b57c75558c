// A slider over whole steps, moved with the pointer or, once focused, with the arrow keys (one step
// a press) and Home/End (to the ends). While disabled it takes neither and is left out of the Tab
// order.
import { useRef, useState } from "preact/hooks";
import { normOf, positionOf, valueAtPointer, valueForKey, type SliderRange } from "./slider-math.ts";

export interface SliderProps extends SliderRange {
  value: number;
  disabled?: boolean;
  onChange(value: number): void;
  /** Width of the strip in px, measured by the owner (the tick row shares it). */
  width: number;
  /** Its accessible name, and the text read out for the current value. */
  label: string;
  valueText?: string;
}

export function Slider({ min, max, step, value, disabled, onChange, width, label, valueText }: SliderProps) {
  const strip = useRef<HTMLDivElement>(null);
  const [dragging, setDragging] = useState(false);
  const at = positionOf(normOf(value, { min, max, step }), width);

  const updateFrom = (clientX: number) => {
    const el = strip.current;
    if (!el) return;
    const box = el.getBoundingClientRect();
    const v = valueAtPointer(clientX, box.left, box.width, { min, max, step });
    if (v !== value) onChange(v);
  };

  return (
    <div
      ref={strip}
      class={"orvel-slider" + (dragging ? " dragging" : "") + (disabled ? " disabled" : "")}
      role="slider"
      tabIndex={disabled ? -1 : 0}
      aria-label={label}
      aria-disabled={disabled ? "true" : "false"}
      aria-orientation="horizontal"
      aria-valuemin={min}
      aria-valuemax={max}
      aria-valuenow={value}
      aria-valuetext={valueText}
      onKeyDown={(e) => {
        if (disabled) return;
        const v = valueForKey(e.key, value, { min, max, step });
        if (v === null) return;
        // The page would otherwise scroll with the arrow keys.
        e.preventDefault();
        if (v !== value) onChange(v);
      }}
      onPointerDown={(e) => {
        if (disabled) return;
        e.currentTarget.setPointerCapture(e.pointerId);
        setDragging(true);
        updateFrom(e.clientX);
      }}
      onPointerMove={(e) => {
        if (disabled || !dragging) return;
        updateFrom(e.clientX);
      }}
      onPointerUp={(e) => {
        if (disabled) return;
        if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
        setDragging(false);
      }}
      onPointerCancel={() => setDragging(false)}
    >
      <div class="orvel-slider-track" />
      {/* Positions are set through the element's style object, which the page's content policy allows. */}
      <div class="orvel-slider-fill" style={{ width: at + "px" }} />
      <div class="orvel-slider-thumb" style={{ left: at + "px" }} />
    </div>
  );
}
