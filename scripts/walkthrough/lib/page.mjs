// The user's path through the program's page, one step per function, on a WindowDriver: what a
// person clicks and types, and what they read back.
const STATUS = ".status-text";

export async function acceptTerms(wd) {
  // While the stored session is still being looked at, a spinner stands above the terms: once it
  // goes, the box moves up, so a click aimed at it before then could land elsewhere.
  await wd.waitFor("the terms view", "return !!document.querySelector('.tos-view') && !document.querySelector('.root-loading')");
  await wd.click(".tos-checkbox input[type=checkbox]");
  await wd.clickButton("Continue");
}

// Signs in with `email`; `codes` reads the one-time code the service sent (see session.mjs).
export async function signIn(wd, email, codes) {
  await wd.waitFor("the sign-in view", "return !!document.querySelector('input[placeholder=\"you@example.com\"]')", [], 30000);
  await wd.type("input[placeholder=\"you@example.com\"]", email);
  const since = codes.mark();
  await wd.clickButton("Send code");
  await wd.waitFor("the code step", "return !!document.querySelector('input[placeholder=\"123456\"]')");
  await wd.type("input[placeholder=\"123456\"]", await codes.codeFor(email, since));
  await wd.clickButton("Verify");
  await wd.waitFor("the stream panel", `return !!document.querySelector('${STATUS}')`, [], 30000);
}

export async function signOut(wd) {
  await wd.clickButton("Sign out");
  await wd.waitFor("the sign-in view", "return !!document.querySelector('input[placeholder=\"you@example.com\"]')");
}

export function status(wd) {
  return wd.text(STATUS);
}

// Waits until the status row reads `wanted` (a text or a pattern); returns what it read.
export function waitForStatus(wd, wanted, timeoutMs = 30000) {
  const pattern = wanted instanceof RegExp ? wanted.source : `^${wanted.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`;
  return wd.waitFor(`status "${wanted}"`,
    "const e = document.querySelector(arguments[0]); const t = e ? e.textContent.trim() : '';" +
    "return new RegExp(arguments[1]).test(t) ? t : null", [STATUS, pattern], timeoutMs);
}

// The room block's title once the room's details are in ("Demo room").
export function waitForRoomTitle(wd, timeoutMs = 30000) {
  return wd.waitFor("the room's details",
    "const e = document.querySelector('.room-title:not(.room-mono)'); return e ? e.textContent.trim() : null", [], timeoutMs);
}

// Clicks the button until the status row moves away from `before`: a warning row that comes or
// goes as the pointer arrives shifts the button, and that click lands beside it, as a person's
// would; they click again.
async function press(wd, button, before) {
  for (let attempt = 1; ; attempt++) {
    await wd.clickButton(button);
    try {
      return await wd.waitFor(`the status to leave "${before}"`,
        "const e = document.querySelector(arguments[0]); const t = e ? e.textContent.trim() : '';" +
        "return t !== arguments[1] ? t : null", [STATUS, before], 5000);
    } catch (e) {
      if (attempt >= 3) throw e;
    }
  }
}

export async function startStreaming(wd) {
  await press(wd, "Start streaming", await status(wd));
  return waitForStatus(wd, /^(Live|Error: .*)$/, 60000);
}

export async function stopStreaming(wd) {
  await press(wd, "Stop streaming", "Live");
  return waitForStatus(wd, "Idle", 30000);
}

// The warning banner's rows: [{ category, message }].
export function warnings(wd) {
  return wd.execute(
    "return [...document.querySelectorAll('.warning-item')].map((w) => ({" +
    " category: (w.querySelector('.warning-category') || {}).textContent || ''," +
    " message: (w.querySelector('.warning-message') || {}).textContent || '' }))");
}
