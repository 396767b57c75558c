// Limits that keep six-digit codes from being guessed: one code request per address per interval
// (--code-request-interval, 60 s), at most WRONG_CODES_PER_WINDOW wrong codes per address within
// a sliding window (--code-guess-window, 15 min) whatever codes were issued meanwhile, and at most
// VERIFIES_PER_MINUTE verifications on the whole service within any minute. Each check answers
// how long to wait (milliseconds, 0: go ahead). Refused attempts count for nothing, so a user whose
// address was guessed at can sign in once the window has passed. Kept in memory only.

export const WRONG_CODES_PER_WINDOW = 10;
export const VERIFIES_PER_MINUTE = 60;
const MINUTE_MS = 60_000;

export function makeSignInLimits({ requestIntervalSeconds, guessWindowSeconds, now = Date.now }) {
  const requestIntervalMs = requestIntervalSeconds * 1000;
  const guessWindowMs = guessWindowSeconds * 1000;
  const lastRequest = new Map(); // address -> time of the last code sent
  const wrongCodes = new Map(); // address -> times of wrong codes within the window, oldest first
  let verifies = []; // times of verifications within the last minute, oldest first

  const recent = (times, windowMs, t) => times.filter((x) => t - x < windowMs);

  // Waiting time before `email` may be sent another code.
  function codeRequestWait(email) {
    const last = lastRequest.get(email);
    return last === undefined ? 0 : Math.max(0, last + requestIntervalMs - now());
  }

  function noteCodeSent(email) {
    lastRequest.set(email, now());
  }

  // Waiting time before codes for `email` are checked again.
  function guessWait(email) {
    const t = now();
    const times = recent(wrongCodes.get(email) || [], guessWindowMs, t);
    if (times.length === 0) wrongCodes.delete(email);
    else wrongCodes.set(email, times);
    if (times.length < WRONG_CODES_PER_WINDOW) return 0;
    return times[times.length - WRONG_CODES_PER_WINDOW] + guessWindowMs - t;
  }

  // Notes a wrong code; true when it used up the address's last attempt in the window.
  function noteWrongCode(email) {
    const times = wrongCodes.get(email) || [];
    times.push(now());
    wrongCodes.set(email, times);
    return guessWait(email) > 0;
  }

  // Counts one verification on the service; returns the waiting time instead when the minute's
  // verifications are used up (and then counts nothing).
  function takeVerify() {
    const t = now();
    verifies = recent(verifies, MINUTE_MS, t);
    if (verifies.length >= VERIFIES_PER_MINUTE) return verifies[verifies.length - VERIFIES_PER_MINUTE] + MINUTE_MS - t;
    verifies.push(t);
    return 0;
  }

  // Forgets what was counted: for one address, or everything (the test controls' reset).
  function reset(email = null) {
    if (email) {
      lastRequest.delete(email);
      wrongCodes.delete(email);
      return;
    }
    lastRequest.clear();
    wrongCodes.clear();
    verifies = [];
  }

  // Drops entries that no longer limit anything, so the maps do not grow with every address seen.
  function prune() {
    const t = now();
    for (const [email, last] of lastRequest) if (last + requestIntervalMs <= t) lastRequest.delete(email);
    for (const email of [...wrongCodes.keys()]) guessWait(email);
  }
  const pruner = setInterval(prune, MINUTE_MS);
  pruner.unref();

  return { codeRequestWait, noteCodeSent, guessWait, noteWrongCode, takeVerify, reset, close: () => clearInterval(pruner) };
}

// "42 seconds", "15 minutes": a waiting time as a person reads it (rounded up).
export function waitText(ms) {
  const seconds = Math.max(1, Math.ceil(ms / 1000));
  if (seconds < 120) return `${seconds} second${seconds === 1 ? "" : "s"}`;
  return `${Math.ceil(seconds / 60)} minutes`;
}
