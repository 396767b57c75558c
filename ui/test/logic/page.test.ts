// Page-level logic: which screens show, the terms flag, the permission holder, the update check.
import assert from "node:assert/strict";
import { test } from "node:test";
import { PermissionHolder } from "../../src/state/permission.ts";
import { screensFor } from "../../src/state/screens.ts";
import { TermsHolder } from "../../src/state/terms.ts";
import { runUpdateCheck, scheduleUpdateCheck } from "../../src/state/update-check.ts";
import { FakeBridge, FakeTimers, MapStorage, recordConsole, settle } from "./fakes.ts";

test("content rules, each judged on its own and in order", () => {
  const loaded = { loaded: true, screenRecording: true };
  const denied = { loaded: true, screenRecording: false };
  const pending = { loaded: false, screenRecording: false };
  const cases: Array<[Parameters<typeof screensFor>, string[]]> = [
    [["unknown", "loading", pending], ["loading"]],
    [["notAccepted", "loading", pending], ["loading", "terms"]],
    [["notAccepted", "signedIn", loaded], ["terms"]],
    [["accepted", "loading", loaded], ["loading"]],
    [["accepted", "signedOut", loaded], ["signIn"]],
    [["accepted", "signedIn", pending], []],
    [["accepted", "signedIn", denied], ["permissions"]],
    [["accepted", "signedIn", loaded], ["streamPanel"]],
  ];
  for (const [args, want] of cases) assert.deepEqual(screensFor(...args), want, JSON.stringify(args));
});

test('terms: only the stored text "true" counts; accepting stores it', () => {
  for (const [stored, want] of [[null, "notAccepted"], ["1", "notAccepted"], ["TRUE", "notAccepted"], ["true", "accepted"]] as const) {
    const s = new MapStorage();
    if (stored !== null) s.setItem("orvelstream.tos.accepted_v1", stored);
    const h = new TermsHolder(s);
    assert.equal(h.acceptance.get(), "unknown");
    h.load();
    assert.equal(h.acceptance.get(), want, `stored ${stored}`);
  }
  const s = new MapStorage();
  const h = new TermsHolder(s);
  h.load();
  h.accept();
  assert.equal(h.acceptance.get(), "accepted");
  assert.equal(s.getItem("orvelstream.tos.accepted_v1"), "true");
});

test("permission: checked at start and on focus gain; Grant checks twice more, at 0.5 s and 2 s", async (t) => {
  const lines = recordConsole(t);
  const clock = new FakeTimers().install(t);
  const bridge = new FakeBridge().answer("check_screen_permission", true);
  const h = new PermissionHolder(bridge);
  h.start();
  assert.deepEqual(h.state.get(), { screenRecording: false, loaded: false });
  await settle();
  assert.deepEqual(h.state.get(), { screenRecording: true, loaded: true });
  const checks = () => bridge.named("check_screen_permission").length;

  bridge.emit("window://focus", { focused: false });
  bridge.emit("window://focus", { focused: true });
  await settle();
  assert.equal(checks(), 2, "losing focus does nothing, gaining it checks");

  bridge.fail("request_screen_permission", "no portal");
  await h.request();
  clock.tick(499);
  await settle();
  assert.equal(checks(), 2);
  clock.tick(1);
  await settle();
  assert.equal(checks(), 3);
  clock.tick(1500);
  await settle();
  assert.equal(checks(), 4);
  clock.tick(60_000);
  await settle();
  assert.equal(checks(), 4, "exactly two further checks");
  assert.ok(lines.some((l) => l.level === "warn" && l.args[0] === "request_screen_permission failed" && l.args[1] === "no portal"));

  bridge.fail("check_screen_permission", "broken");
  await h.refresh();
  assert.deepEqual(h.state.get(), { screenRecording: true, loaded: true }, "a failed check keeps the last answer");
  assert.ok(lines.some((l) => l.level === "warn" && l.args[0] === "check_screen_permission failed"));

  bridge.fail("open_screen_recording_settings", "nope");
  await h.openSettings();
  assert.ok(lines.some((l) => l.level === "warn" && l.args[0] === "open_screen_recording_settings failed"));

  h.dispose();
  assert.equal(bridge.listenerCount("window://focus"), 0);
});

test("permission: a failed first check still counts as loaded; answers after removal are dropped", async (t) => {
  recordConsole(t);
  const bridge = new FakeBridge().fail("check_screen_permission", "x");
  const h = new PermissionHolder(bridge);
  h.start();
  await settle();
  assert.deepEqual(h.state.get(), { screenRecording: false, loaded: true });
  const late = new PermissionHolder(new FakeBridge().answer("check_screen_permission", true));
  late.start();
  late.dispose();
  await settle();
  assert.deepEqual(late.state.get(), { screenRecording: false, loaded: false });
});

test("update check: 3000 ms after start; no update or not available stays silent", async (t) => {
  const lines = recordConsole(t);
  const clock = new FakeTimers().install(t);
  const bridge = new FakeBridge().answer("plugin:updater|check", null);
  const asked: string[] = [];
  scheduleUpdateCheck(bridge, (text) => (asked.push(text), false));
  clock.tick(2999);
  assert.equal(bridge.calls.length, 0);
  clock.tick(1);
  await settle();
  assert.equal(bridge.named("plugin:updater|check").length, 1);

  const cancelled = new FakeBridge();
  const cancel = scheduleUpdateCheck(cancelled, () => true);
  cancel();
  clock.tick(10_000);
  assert.equal(cancelled.calls.length, 0, "a cancelled timer never checks");

  bridge.answer("plugin:updater|check", { available: false, version: "0.2.4", currentVersion: "0.2.4" });
  await runUpdateCheck(bridge, (text) => (asked.push(text), true));
  assert.deepEqual(asked, []);
  assert.equal(lines.length, 0);
});

test("update check: the question, cancel, and install with restart", async (t) => {
  const lines = recordConsole(t);
  const bridge = new FakeBridge().answer("plugin:updater|check", { available: true, version: "0.3.0", currentVersion: "0.2.4" });
  const asked: string[] = [];
  await runUpdateCheck(bridge, (text) => (asked.push(text), false));
  assert.deepEqual(asked, ["Update available: 0.3.0\n\nInstall and relaunch now?"]);
  assert.ok(lines.some((l) => l.args[0] === "[OrvelStream] update available 0.3.0"));
  assert.deepEqual(bridge.calls.map((c) => c.name), ["plugin:updater|check"]);

  await runUpdateCheck(bridge, () => true);
  assert.deepEqual(bridge.calls.map((c) => c.name), [
    "plugin:updater|check",
    "plugin:updater|check",
    "plugin:updater|download_and_install",
    "plugin:process|restart",
  ]);
});

test("update check: any failure is one warning and nothing else", async (t) => {
  for (const failing of ["plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"]) {
    const lines = recordConsole(t);
    const bridge = new FakeBridge()
      .answer("plugin:updater|check", { available: true, version: "0.3.0" })
      .fail(failing, "signature mismatch");
    await runUpdateCheck(bridge, () => true);
    const warnings = lines.filter((l) => l.level === "warn");
    assert.deepEqual(warnings.map((l) => [l.args[0], l.args[1]]), [["[OrvelStream] update check failed", "signature mismatch"]], failing);
    const names = bridge.calls.map((c) => c.name);
    assert.equal(names.at(-1), failing, "nothing runs after the failing step");
  }
});
