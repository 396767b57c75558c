// A pointer-driven slider over whole steps. No keyboard control: the quality is picked with the
// pointer only.
import { useRef, useState } from 'preact/hooks';
import { normOf, positionOf, valueAtPointer, type SliderRange } from './slider-math.ts';

export interface SliderProps extends SliderRange {
  value: number;
  disabled?: boolean;
  onChange(value: number): void;
  /** Width of the strip in px, measured by the owner (the tick row shares it). */
  width: number;
}

export function Slider({ min, max, step, value, disabled, onChange, width }: SliderProps) {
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
      class={'orvel-slider' + (dragging ? ' dragging' : '') + (disabled ? ' disabled' : '')}
      aria-disabled={disabled ? 'true' : 'false'}
      aria-valuemin={min}
      aria-valuemax={max}
      aria-valuenow={value}
      role="slider"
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
      <div class="orvel-slider-fill" style={{ width: at + 'px' }} />
      <div class="orvel-slider-thumb" style={{ left: at + 'px' }} />
    </div>
  );
}
