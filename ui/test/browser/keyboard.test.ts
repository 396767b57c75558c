// The page with the keyboard alone, in Chromium against the stand-in: the Tab order of each screen,
// Enter and Space on fields, buttons and the terms box, the quality slider's keys, a visible focus
// ring on everything that takes the focus, and a name for everything a screen reader announces.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import type { Page } from "playwright-core";
import { screenshot, startHarness, type Harness, type PageUnderTest } from "./harness.ts";
import { waitFor } from "./wait.ts";

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

/** The focused element: its role-ish kind, its accessible name as the page gives it, and whether a
 *  focus ring shows (an outline, an input's ring, the slider thumb's ring). */
function focused(page: Page) {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return { kind: "nothing", name: "", ring: false };
    const cs = getComputedStyle(el);
    const outline = cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) >= 1;
    const shadow = (e: Element | null) => !!e && getComputedStyle(e).boxShadow.includes("rgb(124, 196, 248)");
    const ring = outline || shadow(el) || shadow(el.querySelector(".orvel-slider-thumb"));
    const kind = el.getAttribute("role") ?? (el instanceof HTMLInputElement ? "input:" + el.type : el.tagName.toLowerCase());
    const label = el instanceof HTMLInputElement && el.labels && el.labels.length ? el.labels[0].textContent : null;
    const name = el.getAttribute("aria-label") ?? (label ?? el.textContent ?? "").trim();
    return { kind, name, ring };
  });
}

async function press(page: Page, key: string, want: { kind: string; name: string }) {
  await page.keyboard.press(key);
  const f = await focused(page);
  assert.deepEqual({ kind: f.kind, name: f.name }, want, `after ${key}`);
  assert.equal(f.ring, true, `a focus ring on ${want.kind} "${want.name}"`);
}

/** Every control in the accessibility tree has a name. */
async function allNamed(page: Page, what: string) {
  const tree = await page.locator("body").ariaSnapshot();
  const unnamed = tree.split("\n").filter((l) => /^\s*- (button|textbox|slider|checkbox|link)\b(?! ")/.test(l));
  assert.deepEqual(unnamed, [], `${what}:\n${tree}`);
}

const quality = (p: PageUnderTest) => p.page.locator(".quality-tick.active").textContent();

test("keyboard alone: terms, sign-in, quality, Start, a warning, Stop, Sign out", async () => {
  const email = "keys@example.org";
  const p = await h.open();
  const { page } = p;
  await page.locator(".tos-view").waitFor();
  await allNamed(page, "terms");
  const box = page.locator(".tos-checkbox input");

  // Terms: the outlined button, the box (Space and Enter both tick it), the link, then Continue.
  await press(page, "Tab", { kind: "button", name: "Read the Terms of Service ↗" });
  await press(page, "Tab", { kind: "input:checkbox", name: "I have read and agree to the Terms of Service." });
  await page.keyboard.press("Space");
  assert.equal(await box.isChecked(), true, "Space ticks");
  await page.keyboard.press("Enter");
  assert.equal(await box.isChecked(), false, "Enter unticks");
  await page.keyboard.press("Enter");
  assert.equal(await box.isChecked(), true, "Enter ticks");
  await press(page, "Tab", { kind: "a", name: "Terms of Service" });
  await press(page, "Tab", { kind: "button", name: "Continue" });
  await screenshot(page, "keyboard-terms-continue");
  await page.keyboard.press("Enter");

  // Sign-in: each step's field has the focus; Enter sends the address, then the code.
  await page.locator(".signin-view").waitFor();
  await waitFor(async () => (await focused(page)).name === "Email address", 5000, "the address field focused");
  await allNamed(page, "sign-in, address");
  await page.keyboard.type(email);
  await page.keyboard.press("Enter");
  await page.locator(".auth-hint", { hasText: "we sent to" }).waitFor();
  await waitFor(async () => (await focused(page)).name === "6-digit code", 5000, "the code field focused");
  await allNamed(page, "sign-in, code");
  const { code } = await h.standIn.control<{ code: string }>("/codes?email=" + encodeURIComponent(email));
  await page.keyboard.type(code);
  await page.keyboard.press("Enter");
  await page.locator(".stream-panel").waitFor();
  await page.locator(".room-title", { hasText: "Demo room" }).waitFor();

  // The panel's order is Sign out, the destination (one stop for the radio group), the room's
  // refresh, the slider, Start. Tab goes on from where the code field was, so it may begin past
  // Sign out.
  const order = ["Sign out", "Your room", "Refresh room", "Quality", "Start streaming"];
  const visited: string[] = [];
  while (visited.at(-1) !== "Quality" && visited.length < order.length) {
    await page.keyboard.press("Tab");
    const f = await focused(page);
    assert.equal(f.ring, true, `a focus ring on "${f.name}"`);
    visited.push(f.name);
  }
  assert.deepEqual(visited, order.slice(order.indexOf(visited[0]), order.indexOf("Quality") + 1));
  await allNamed(page, "stream panel");
  await screenshot(page, "keyboard-slider");
  const keys: Array<[string, string]> = [
    ["ArrowRight", "High"],
    ["ArrowRight", "Best"],
    ["ArrowRight", "Best"],
    ["Home", "Low"],
    ["ArrowLeft", "Low"],
    ["ArrowUp", "Standard"],
    ["End", "Best"],
    ["ArrowDown", "High"],
  ];
  for (const [key, want] of keys) {
    await page.keyboard.press(key);
    assert.equal(await quality(p), want, key);
  }
  assert.equal(await page.locator(".orvel-slider").getAttribute("aria-valuetext"), "High");
  assert.equal(await page.evaluate(() => localStorage.getItem("orvelstream.quality")), "p1296");
  assert.equal(await page.evaluate(() => document.scrollingElement!.scrollTop + document.querySelector(".root-content")!.scrollTop), 0, "the keys did not scroll");

  // Start with Space; the focus stays on the action button, now Stop.
  await press(page, "Tab", { kind: "button", name: "Start streaming" });
  await p.answer("start_stream", { delayMs: 500, value: null });
  await page.keyboard.press("Space");
  await page.locator(".status-text", { hasText: "Live" }).waitFor();
  await waitFor(async () => (await focused(page)).name === "Stop streaming", 5000, "Stop focused");
  assert.equal((await focused(page)).ring, true);
  assert.equal((await p.calls("start_stream"))[0].args.args && ((await p.calls("start_stream"))[0].args.args as { quality: string }).quality, "p1296");

  // A warning: its dismiss button is in the Tab order (the disabled slider is not).
  await p.emit("stream://warning", { id: "loss", category: "network", message: "Packet loss 12 %" });
  await p.emit("stream://warning", { id: "slow", category: "capture", message: "Encoder is dropping frames (31/60 fps)." });
  await waitFor(async () => (await page.locator(".warning-item").count()) === 2);
  await allNamed(page, "live with warnings");
  await press(page, "Shift+Tab", { kind: "button", name: "Dismiss warning" });
  await screenshot(page, "keyboard-dismiss");
  // Each dismissal hands the focus on: to the other row's button, then to Stop.
  await page.keyboard.press("Enter");
  assert.deepEqual(await page.locator(".warning-message").allTextContents(), ["Packet loss 12 %"]);
  assert.equal((await focused(page)).name, "Dismiss warning");
  await page.keyboard.press("Space");
  assert.equal(await page.locator(".warning-item").count(), 0);
  // The focus moved on to Stop; Enter stops, and the focus lands on Start again.
  assert.equal((await focused(page)).name, "Stop streaming");
  await p.answer("stop_stream", { delayMs: 500, value: null });
  await page.keyboard.press("Enter");
  await page.locator(".status-text", { hasText: "Idle" }).waitFor();
  await waitFor(async () => (await focused(page)).name === "Start streaming", 5000, "Start focused");

  // Back up to Sign out; Enter signs out, and the address field has the focus.
  await press(page, "Shift+Tab", { kind: "slider", name: "Quality" });
  await press(page, "Shift+Tab", { kind: "button", name: "Refresh room" });
  // The refresh runs with the focus left where it was.
  await page.keyboard.press("Enter");
  assert.equal((await focused(page)).name, "Refresh room");
  await page.locator('.room-refresh[aria-busy="false"]').waitFor();
  assert.equal((await focused(page)).name, "Refresh room");
  await press(page, "Shift+Tab", { kind: "radio", name: "Your room" });
  await press(page, "Shift+Tab", { kind: "button", name: "Sign out" });
  await page.keyboard.press("Enter");
  await page.locator(".signin-view").waitFor();
  await waitFor(async () => (await focused(page)).name === "Email address", 5000, "the address field focused");
  assert.deepEqual(p.violations, []);
  await p.context.close();
});
