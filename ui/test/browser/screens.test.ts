// The page's screens in Chromium with a fake program: terms, header and footer, permissions.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { screenshot, signedInStore, startHarness, TERMS_URL, type Harness } from "./harness.ts";
import { waitFor } from "./wait.ts";

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

test("first launch: terms view with its texts; Continue only once ticked; accepted for good", async () => {
  const p = await h.open();
  const { page } = p;
  const terms = page.locator(".tos-view");
  await terms.waitFor();
  assert.equal(await page.locator(".tos-welcome").textContent(), "Welcome.");
  assert.equal(
    await page.locator(".tos-hint").textContent(),
    "Before you can use OrvelStream, please review and accept our Terms of Service.",
  );
  assert.equal(await page.locator(".tos-link-btn").textContent(), "Read the Terms of Service ↗");
  assert.equal(await page.locator(".tos-checkbox").textContent(), "I have read and agree to the Terms of Service.");
  const cont = page.getByRole("button", { name: "Continue" });
  assert.equal(await cont.isDisabled(), true);

  // Both ways to the terms page go through the program's URL opener; the view stays.
  await page.locator(".tos-link-btn").click();
  await page.locator(".tos-checkbox a").click();
  assert.equal(page.url(), h.pageUrl);
  const opened = await p.calls("plugin:opener|open_url");
  assert.deepEqual(opened.map((c) => c.args), [{ url: TERMS_URL }, { url: TERMS_URL }]);
  assert.equal(await page.locator(".tos-checkbox input").isChecked(), false, "the link does not tick the box");

  await page.locator(".tos-checkbox input").check();
  assert.equal(await cont.isEnabled(), true);
  await page.locator(".tos-checkbox input").uncheck();
  assert.equal(await cont.isDisabled(), true);
  await page.locator(".tos-checkbox input").check();
  await cont.click();
  await page.locator(".signin-view").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("orvelstream.tos.accepted_v1")), "true");
  assert.equal(await terms.count(), 0);
  assert.equal(await page.locator(".root-header-right").count(), 0, "no user controls while signed out");
  assert.equal(await page.locator(".root-version").textContent(), "v0.2.4");

  await page.reload();
  await page.locator(".signin-view").waitFor();
  assert.equal(await page.locator(".tos-view").count(), 0, "never asked again");
  assert.deepEqual(p.violations, []);
  await p.context.close();
});

test('a stored terms flag other than "true" asks again; a failing opener only logs; no version, no footer', async () => {
  const p = await h.open({
    localStorage: { "orvelstream.tos.accepted_v1": "1" },
    answers: { "plugin:opener|open_url": { error: "no handler for https" }, "plugin:app|version": { error: "nope" } },
  });
  await p.page.locator(".tos-view").waitFor();
  await p.page.locator(".tos-link-btn").click();
  await waitFor(() => p.console.some((l) => l.type === "warning" && l.text.startsWith("open TOS failed")));
  assert.equal(await p.page.locator(".tos-view").count(), 1);
  assert.equal(await p.page.locator(".root-version").count(), 0);
  // Brand: the wordmark, the divider glyph hidden from assistive technology, the product label.
  assert.equal(await p.page.locator("img.orvel-logo").getAttribute("alt"), "Orvel");
  assert.equal(await p.page.locator('.root-brand [aria-hidden="true"]').textContent(), "|");
  assert.equal(await p.page.locator(".root-brand-label").textContent(), "Stream");
  const logoHeight = await p.page.locator("img.orvel-logo").evaluate((img: HTMLImageElement) => [img.naturalWidth, img.naturalHeight, img.getBoundingClientRect().height]);
  assert.deepEqual(logoHeight, [1859, 482, 34]);
  await p.context.close();
});

test("while the session is restored the spinner shows above the terms view", async () => {
  const p = await h.open({ answers: { kv_get: { delayMs: 4000, value: null } } });
  await p.page.locator(".tos-view").waitFor();
  const order = await p.page.locator(".root-content > *").evaluateAll((els) => els.map((e) => e.className));
  assert.deepEqual(order, ["root-loading", "orvel-section tos-view"]);
  await p.page.locator(".root-loading").waitFor({ state: "detached" });
  await p.context.close();
});

test("the kit: tokens on the root, the font, no page scroll bar, selection only where allowed", async () => {
  const p = await h.open();
  await p.page.locator(".tos-view").waitFor();
  const tokens = await p.page.evaluate(() => {
    const s = getComputedStyle(document.documentElement);
    return ["--bg-primary", "--surface", "--accent", "--button-primary", "--corner-large", "--pad-outer", "--gap"].map((k) =>
      s.getPropertyValue(k).trim(),
    );
  });
  assert.deepEqual(tokens, ["#1F1F21", "#2A2A2B", "#7CC4F8", "#0C8CE9", "16px", "32px", "12px"]);
  const page = await p.page.evaluate(() => ({
    font: getComputedStyle(document.body).fontFamily,
    bodySelect: getComputedStyle(document.body).userSelect,
    scroll: document.documentElement.scrollHeight <= window.innerHeight,
    bg: getComputedStyle(document.body).backgroundColor,
  }));
  assert.match(page.font, /^Inter,/);
  assert.equal(page.bodySelect, "none");
  assert.equal(page.scroll, true);
  assert.equal(page.bg, "rgb(31, 31, 33)");
  await p.context.close();
});

test("permissions view: shown when capture is not permitted; Grant checks again at 0.5 s and 2 s; focus checks", async () => {
  const store = await signedInStore(h, "perm@example.org");
  const p = await h.open({
    kv: store,
    localStorage: { "orvelstream.tos.accepted_v1": "true" },
    answers: { check_screen_permission: { value: false } },
  });
  const { page } = p;
  await page.locator(".permissions-view").waitFor();
  assert.equal(await page.locator(".permissions-view h2").textContent(), "Permissions");
  assert.equal(await page.locator(".permissions-hint").textContent(), "Orvel Stream needs the following access to capture your screen and stream it.");
  assert.equal(await page.locator(".permissions-title").textContent(), "Screen Recording");
  assert.equal(await page.locator(".permissions-detail").textContent(), "Required to capture screen content.");
  assert.equal(await page.locator(".permissions-dot-granted").count(), 0);
  assert.equal(await page.locator(".stream-panel").count(), 0);
  await screenshot(page, "permissions");

  const checks = async () => (await p.calls("check_screen_permission")).length;
  const first = await checks();
  const t0 = Date.now();
  await page.getByRole("button", { name: "Grant" }).click();
  await waitFor(async () => (await checks()) === first + 2, 10_000);
  const took = Date.now() - t0;
  assert.ok(took >= 1900, `second check after ${took} ms`);
  assert.equal((await p.calls("request_screen_permission")).length, 1);

  await page.getByRole("button", { name: "Settings" }).click();
  await waitFor(async () => (await p.calls("open_screen_recording_settings")).length === 1);

  // Capture permitted meanwhile; the window regains the focus: the stream panel follows.
  await p.answer("check_screen_permission", { value: true });
  await p.emit("window://focus", { focused: false });
  await p.emit("window://focus", { focused: true });
  await page.locator(".stream-panel").waitFor();
  assert.equal(await checks(), first + 3);
  assert.deepEqual(p.violations, []);
  await p.context.close();
});

test("update check: asked once about 3 s after start; Cancel leaves it, OK installs and restarts", async () => {
  const update = { available: true, version: "0.3.0", currentVersion: "0.2.4", date: null, body: null, rawJson: {} };
  for (const accept of [false, true]) {
    const p = await h.open({ answers: { "plugin:updater|check": { value: update } } });
    const dialog = await p.page.waitForEvent("dialog", { timeout: 15_000 });
    assert.equal(dialog.type(), "confirm");
    assert.equal(dialog.message(), "Update available: 0.3.0\n\nInstall and relaunch now?");
    await (accept ? dialog.accept() : dialog.dismiss());
    // The timer starts once the page is up, so the check comes 3 s or more after the navigation.
    const [check] = await p.calls("plugin:updater|check");
    assert.ok(check.at >= 3000, `checked ${check.at} ms after the navigation began`);
    const want = accept
      ? ["plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"]
      : ["plugin:updater|check"];
    await waitFor(async () => (await p.calls()).filter((c) => c.name.startsWith("plugin:updater") || c.name.startsWith("plugin:process")).length === want.length);
    const names = (await p.calls()).map((c) => c.name).filter((n) => n.startsWith("plugin:updater") || n.startsWith("plugin:process"));
    assert.deepEqual(names, want);
    assert.ok(p.console.some((l) => l.text === "[OrvelStream] update available 0.3.0"));
    await p.context.close();
  }

  // The update host unreachable: one warning, nothing shown.
  const p = await h.open({ answers: { "plugin:updater|check": { error: "error sending request: connection refused" } } });
  let dialogs = 0;
  p.page.on("dialog", () => dialogs++);
  await waitFor(() => p.console.some((l) => l.text.startsWith("[OrvelStream] update check failed")), 10_000, "the warning");
  assert.equal(p.console.filter((l) => l.text.startsWith("[OrvelStream] update check failed")).length, 1);
  assert.equal(p.console.find((l) => l.text.startsWith("[OrvelStream] update check failed"))!.type, "warning");
  assert.equal(dialogs, 0);
  await p.context.close();
});

test("signed in before the first permission check answers: the content area stays empty", async () => {
  const kv = await signedInStore(h, "early@example.org");
  const p = await h.open({
    kv,
    localStorage: { "orvelstream.tos.accepted_v1": "true" },
    answers: { check_screen_permission: { delayMs: 2500, value: true } },
  });
  await p.page.locator(".root-header-right").waitFor();
  assert.equal(await p.page.locator(".root-content > *").count(), 0);
  await p.page.locator(".stream-panel").waitFor();
  await p.context.close();
});
