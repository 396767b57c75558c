import assert from "node:assert/strict";

/** Polls `cond` until it holds: waits for something to happen, never for time to pass. */
export async function waitFor(cond: () => boolean | Promise<boolean>, ms = 5000, what = "condition"): Promise<void> {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  if (await cond()) return;
  assert.fail(what + " not met within " + ms + " ms");
}
