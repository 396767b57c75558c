import assert from "node:assert/strict";
import { test } from "node:test";
import { normOf, positionOf, tickPlacement, valueAtPointer, valueForKey } from "../../src/kit/slider-math.ts";
import { isQuality, qualityAt, readStoredQuality } from "../../src/state/quality.ts";
import { MapStorage } from "./fakes.ts";

const quality = { min: 0, max: 3, step: 1 };

test("thumb and fill sit 11 px in from the ends and share the rest evenly", () => {
  // a 322 px strip leaves 300 px of travel
  assert.deepEqual([0, 1, 2, 3].map((v) => positionOf(normOf(v, quality), 322)), [11, 111, 211, 311]);
  assert.equal(normOf(5, { min: 5, max: 5, step: 1 }), 0, "an empty range puts the thumb at the start");
});

test("pointer x maps to a snapped, clamped value", () => {
  const left = 100;
  const width = 322; // travel from x=111 to x=411, 100 px per step
  const cases: Array<[number, number]> = [
    [111, 0],
    [160, 0], // just under half a step
    [161.5, 1], // past half a step
    [311, 2],
    [411, 3],
    [0, 0], // left of the strip
    [2000, 3], // right of the strip
  ];
  for (const [x, want] of cases) assert.equal(valueAtPointer(x, left, width, quality), want, `x=${x}`);
});

test("a step of 0 or less does not snap; a strip narrower than the thumb pins to an end", () => {
  assert.equal(valueAtPointer(111 + 150, 100, 322, { min: 0, max: 3, step: 0 }), 1.5);
  assert.equal(valueAtPointer(111 + 150, 100, 322, { min: 0, max: 3, step: -1 }), 1.5);
  for (const width of [0, 10, 22]) {
    assert.equal(valueAtPointer(90, 100, width, quality), 0, `left of a ${width} px strip`);
    assert.equal(valueAtPointer(150, 100, width, quality), 3, `right of a ${width} px strip`);
    assert.equal(valueAtPointer(111, 100, width, quality), 0, `the very centre of a ${width} px strip`);
  }
});

test("tick labels: anchors at the step positions, first left-aligned, middle centred, last right-aligned", () => {
  const got = [0, 1, 2, 3].map((i) => tickPlacement(i, 4, 322));
  assert.deepEqual(got, [
    { left: 11, shiftPercent: 0 },
    { left: 111, shiftPercent: 50 },
    { left: 211, shiftPercent: 50 },
    { left: 311, shiftPercent: 100 },
  ]);
});

test("stored quality: one of the four names, else Standard; slider indexes are clamped", () => {
  const cases: Array<[string | null, string]> = [
    [null, "p1080"],
    ["p2160", "p2160"],
    ["p540", "p540"],
    ["P2160", "p1080"],
    ["", "p1080"],
    ["best", "p1080"],
  ];
  for (const [stored, want] of cases) {
    const s = new MapStorage();
    if (stored !== null) s.setItem("orvelstream.quality", stored);
    assert.equal(readStoredQuality(s), want, `stored ${stored}`);
  }
  assert.deepEqual([-1, 0, 1, 2, 3, 4, NaN].map(qualityAt), ["p540", "p540", "p1080", "p1296", "p2160", "p2160", "p540"]);
  assert.equal(isQuality("p1296"), true);
});

test("keys move one step a press, Home and End go to the ends, and nothing leaves the range", () => {
  const cases: Array<[string, number, number | null]> = [
    ["ArrowRight", 1, 2],
    ["ArrowUp", 1, 2],
    ["ArrowLeft", 1, 0],
    ["ArrowDown", 1, 0],
    ["ArrowRight", 3, 3],
    ["ArrowLeft", 0, 0],
    ["Home", 2, 0],
    ["End", 1, 3],
    ["PageUp", 1, null],
    ["a", 1, null],
    [" ", 1, null],
  ];
  for (const [key, from, want] of cases) assert.equal(valueForKey(key, from, quality), want, `${key} from ${from}`);
  assert.equal(valueForKey("ArrowRight", 0.5, { min: 0, max: 1, step: 0 }), 1, "no step: one unit, clamped");
});
