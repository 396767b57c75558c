// Limits that keep six-digit codes from being guessed: one code request per address per interval
// (--code-request-interval, 60 s), at most WRONG_CODES_PER_WINDOW wrong codes per address within
// a sliding window (--code-guess-window, 15 min) whatever codes were issued meanwhile, at most
// VERIFIES_PER_MINUTE_PER_CLIENT code checks from one client (its network address) within any
// minute, and VERIFIES_PER_MINUTE on the whole service, far above what one client may do, so that
// no one client can hold up everyone's sign-in. Only checks of a code against a pending one count
// (the caller asks once a request is well formed and a code is pending), so malformed requests
// cost nobody anything. Each check answers how long to wait (milliseconds, 0: go ahead). Refused
// attempts count for nothing, so a user whose address was guessed at can sign in once the window
// has passed. Kept in memory only.

export const WRONG_CODES_PER_WINDOW = 10;
export const VERIFIES_PER_MINUTE_PER_CLIENT = 30;
export const VERIFIES_PER_MINUTE = 20 * VERIFIES_PER_MINUTE_PER_CLIENT;
const MINUTE_MS = 60_000;

export function makeSignInLimits({ requestIntervalSeconds, guessWindowSeconds, now = Date.now }) {
  const requestIntervalMs = requestIntervalSeconds * 1000;
  const guessWindowMs = guessWindowSeconds * 1000;
  const lastRequest = new Map(); // address -> time of the last code sent
  const wrongCodes = new Map(); // address -> times of wrong codes within the window, oldest first
  let verifies = []; // times of verifications within the last minute, oldest first
  const clientVerifies = new Map(); // client address -> its times of verifications within the last minute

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

  // Counts one check of a code against a pending one, from `client`; returns instead how long that
  // client (`scope` "client") or everyone (`scope` "service") must wait when the minute's checks are
  // used up, and then counts nothing.
  function takeVerify(client) {
    const t = now();
    const mine = recent(clientVerifies.get(client) || [], MINUTE_MS, t);
    if (mine.length >= VERIFIES_PER_MINUTE_PER_CLIENT) {
      clientVerifies.set(client, mine);
      return { wait: mine[mine.length - VERIFIES_PER_MINUTE_PER_CLIENT] + MINUTE_MS - t, scope: "client" };
    }
    verifies = recent(verifies, MINUTE_MS, t);
    if (verifies.length >= VERIFIES_PER_MINUTE) {
      return { wait: verifies[verifies.length - VERIFIES_PER_MINUTE] + MINUTE_MS - t, scope: "service" };
    }
    verifies.push(t);
    mine.push(t);
    clientVerifies.set(client, mine);
    return { wait: 0, scope: null };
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
    clientVerifies.clear();
    verifies = [];
  }

  // Drops entries that no longer limit anything, so the maps do not grow with every address seen.
  function prune() {
    const t = now();
    for (const [email, last] of lastRequest) if (last + requestIntervalMs <= t) lastRequest.delete(email);
    for (const email of [...wrongCodes.keys()]) guessWait(email);
    for (const [client, times] of clientVerifies) {
      const left = recent(times, MINUTE_MS, t);
      if (left.length === 0) clientVerifies.delete(client);
      else clientVerifies.set(client, left);
    }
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
