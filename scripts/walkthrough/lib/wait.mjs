// Waiting for something to happen, never for a fixed time: the one polling loop of the walkthrough,
// its desktop, tray, viewer and window driver, and the product's end-to-end test.

/** @param {number} ms */
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Polls `fn` every `intervalMs` until it gives something truthy, and returns that. Past
 * `timeoutMs` it throws "timed out waiting for WHAT (last: …)" with the last answer. A throw of
 * `fn` ends the wait with that error, unless `retryErrors`: then it counts as not yet, its message
 * being the last answer. `stopEarly` ends the wait at once with the time-out's error when it holds
 * (a helper process that died, say).
 * @template T
 * @param {string} what
 * @param {() => T | Promise<T>} fn
 * @param {{ timeoutMs?: number, intervalMs?: number, retryErrors?: boolean, stopEarly?: () => boolean }} [options]
 * @returns {Promise<T>}
 */
export async function waitFor(what, fn, { timeoutMs = 20000, intervalMs = 100, retryErrors = false, stopEarly } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      if (!retryErrors) throw e;
      last = e instanceof Error ? e.message : e;
    }
    if (Date.now() > deadline || stopEarly?.()) {
      throw new Error(`timed out waiting for ${what} (last: ${printable(last)})`);
    }
    await sleep(intervalMs);
  }
}

/** @param {unknown} value */
function printable(value) {
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}
