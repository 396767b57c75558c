// The whole product as a user meets it, real parts only: a virtual desktop (Xvfb, PulseAudio, a
// moving scene with a tone), the service stand-in, the program's window driven through
// WebKitWebDriver, its tray icon in a notification area, a Chromium viewer on the watch page, and
// a second member of the room on the service's own client library.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import * as page from "../../scripts/walkthrough/lib/page.mjs";
import { programProcesses } from "../../scripts/walkthrough/lib/processes.mjs";
import { joinRoomAsMember } from "../../scripts/walkthrough/lib/room_member.mjs";
import { startWalk, TOP } from "../../scripts/walkthrough/lib/session.mjs";
import { startViewer } from "../../scripts/walkthrough/lib/viewer.mjs";
import { waitFor } from "../../scripts/walkthrough/lib/wait.mjs";

const buildDir = process.env.ORVEL_BINARY_DIR || path.join(TOP, "build");
const until = (what, fn, timeoutMs = 20000) => waitFor(what, fn, { timeoutMs });

async function testControl(walk, pathname, body) {
  const res = await fetch(`${walk.serviceUrl}/__test${pathname}`, {
    method: body === undefined ? "GET" : "POST",
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(res.ok, `${pathname}: ${res.status}`);
  return res.json().catch(() => null);
}

const liveInputs = (walk) => testControl(walk, "/live-inputs");
const serviceSaid = (walk, pattern) => walk.standIn.lines.some((l) => pattern.test(l));
const programLog = (walk) => fs.readFileSync(walk.programLog, "utf8");
const count = (walk, pattern) => programLog(walk).split("\n").filter((l) => pattern.test(l)).length;

function member(walk, email) {
  return joinRoomAsMember({ serviceUrl: walk.serviceUrl, anonKey: walk.anonKey, email, codes: walk.codes, room: "DEMO" });
}

test("a user's whole path: first launch to stream to sign-out, and a session kept across launches", { timeout: 420000 }, async (t) => {
  const walk = await startWalk({ buildDir, test: true });
  let viewer = null;
  let peer = null;
  t.after(async () => {
    await viewer?.close();
    await peer?.leave();
    await walk.end();
  });
  const tray = await walk.startTray();
  let wd = await walk.launch();
  const email = "streamer@example.com";

  // First launch: terms, then the sign-in with the code the service printed, then the room.
  await page.acceptTerms(wd);
  await page.signIn(wd, email, walk.codes);
  assert.equal(await page.waitForRoomTitle(wd), "Demo room");
  assert.equal(await page.status(wd), "Idle");
  peer = await member(walk, "friend@example.com");
  // A window that has not streamed holds none of the streaming engine; the first start loads it.
  const engineMapped = () => {
    const program = programProcesses(wd.driver.pid).find((p) => p.role === "program");
    assert.ok(program, "the program's process");
    const maps = fs.readFileSync(`/proc/${program.pid}/maps`, "utf8");
    return { engine: maps.includes("/orvelstream-engine.so"), encoder: maps.includes("/libavcodec.so") };
  };
  assert.deepEqual(engineMapped(), { engine: false, encoder: false });

  // Start: live, announced in the room, played by a viewer with picture and sound.
  assert.equal(await page.startStreaming(wd), "Live");
  assert.deepEqual(engineMapped(), { engine: true, encoder: true });
  const announced = await until("the presence record", () => peer.seen.find((s) => s.record.p2pStreamUrl), 20000);
  const [input] = (await liveInputs(walk)).filter((i) => i.live);
  assert.ok(input, "a live input at the service");
  assert.equal(announced.record.p2pStreamUrl, input.whep_url);
  assert.equal(announced.record.isStreamPaused, false);
  viewer = await startViewer(announced.record.p2pStreamUrl.replace("/whep/", "/watch/"));
  const playing = await viewer.waitUntilPlaying(60000);
  assert.deepEqual([playing.width, playing.height], [1920, 1080]);
  const heard = await until("the tone at the viewer", async () => {
    const s = await viewer.stats();
    return s.audioLevel > 0.01 && s.audioSamples > 48000 ? s : null;
  }, 20000);
  t.diagnostic(`viewer: ${heard.width}x${heard.height}, audio level ${heard.audioLevel.toFixed(3)}`);
  // The record is sent again within 15 s, with the same start time.
  const refreshed = await until("the refreshed record", () => peer.seen.find((s) => s.at > announced.at + 1000 && s.record.p2pStreamUrl), 20000);
  assert.ok(refreshed.at - announced.at <= 16500, `refreshed after ${refreshed.at - announced.at} ms`);
  assert.equal(refreshed.record.startedAt, announced.record.startedAt);

  // The ingest goes silent for a while: the network warning shows in the banner, then clears.
  walk.standIn.child.kill("SIGSTOP");
  try {
    // (A loaded machine may add a warning of its own, such as dropped frames, beside it.)
    await until("the network warning", async () => (await page.warnings(wd)).some((w) =>
      w.category === "network" && w.message === "Network connection dropped \u2014 trying to recover\u2026"), 20000);
  } finally {
    walk.standIn.child.kill("SIGCONT");
  }
  await until("the warning to clear", async () => !(await page.warnings(wd)).some((w) => w.category === "network"), 20000);
  assert.equal(await page.status(wd), "Live");

  // Stop: the ingest is deleted, the record is gone, the phase is idle.
  assert.equal(await page.stopStreaming(wd), "Idle");
  await until("the ingest's DELETE", () => serviceSaid(walk, /no longer live \(the publisher ended it\)/), 10000);
  await until("the record to go", () => !peer.present().some((r) => r.p2pStreamUrl), 10000);
  await viewer.close();
  viewer = null;

  // The tray's Start and Stop run the same sequences (2: the second enabled item, Start or Stop).
  await tray.docked();
  await tray.choose(2);
  assert.equal(await page.waitForStatus(wd, /^(Live|Error: .*)$/, 60000), "Live");
  await until("the tray's stream in the room", () => peer.present().some((r) => r.p2pStreamUrl), 20000);
  await tray.choose(2);
  assert.equal(await page.waitForStatus(wd, "Idle"), "Idle");
  await until("the record to go", () => !peer.present().some((r) => r.p2pStreamUrl), 10000);
  await until("the second DELETE", () => walk.standIn.lines.filter((l) => /the publisher ended it/.test(l)).length >= 2, 10000);

  // Sign out; a new launch starts signed out (the terms stay accepted).
  await page.signOut(wd);
  await wd.quit();
  wd = await walk.launch();
  await wd.waitFor("the sign-in view", "return !!document.querySelector('input[placeholder=\"you@example.com\"]')", [], 30000);
  assert.equal(await wd.execute("return !!document.querySelector('.tos-view')"), false);

  // Sign in again, quit from the tray, launch: still signed in, from the key-value store.
  await page.signIn(wd, email, walk.codes);
  await page.waitForRoomTitle(wd);
  await tray.choose(3);  // Quit
  await until("the program to end", async () => !(await wd.execute("return 1").then(() => true, () => false)), 15000);
  await wd.quit();
  wd = await walk.launch();
  assert.equal(await page.waitForRoomTitle(wd), "Demo room");
  assert.equal(await wd.execute("return !!document.querySelector('input[placeholder=\"you@example.com\"]')"), false);
  const kv = path.join(walk.profile.XDG_DATA_HOME, "dev.orvel.stream", "kv");
  assert.ok(fs.readdirSync(kv).some((f) => /^sb-.*-auth-token\.txt$/.test(f)), "the session is in the store");
});

test("what goes wrong for a user shows as it should and leaves nothing running", { timeout: 300000 }, async (t) => {
  const walk = await startWalk({ buildDir, test: true });
  let peer = null;
  t.after(async () => {
    await peer?.leave();
    await walk.end();
  });
  const email = "unlucky@example.com";

  // The service is down at start: the sign-in says so and stays on the address.
  await walk.standIn.stop();
  let wd = await walk.launch();
  await page.acceptTerms(wd);
  await wd.waitFor("the sign-in view", "return !!document.querySelector('input[placeholder=\"you@example.com\"]')", [], 30000);
  await wd.type("input[placeholder=\"you@example.com\"]", email);
  await wd.clickButton("Send code");
  const failure = await wd.waitFor("the sign-in error", "const e = document.querySelector('.auth-error'); return e ? e.textContent.trim() : null");
  assert.ok(failure.length > 0);
  assert.equal(await wd.execute("return !!document.querySelector('input[placeholder=\"123456\"]')"), false);
  t.diagnostic(`sign-in with the service down: "${failure}"`);

  // Back up: sign in; then a user in no room cannot start.
  await walk.startStandIn();
  await wd.quit();
  wd = await walk.launch();
  await page.signIn(wd, email, walk.codes);
  await page.waitForRoomTitle(wd);
  await testControl(walk, "/users/current-room", { email, room: null });
  assert.equal(await page.startStreaming(wd), "Error: Join a room before starting a stream.");
  await wd.waitFor("the room block's refresh", "const e = document.querySelector('.room-sub'); return e && e.textContent.trim() === 'Join a room in Orvel first.'");
  assert.deepEqual((await liveInputs(walk)).filter((i) => i.live), []);

  // The ingest refuses the offer: its text after "Error: ", and no stream left behind.
  await testControl(walk, "/users/current-room", { email, room: "DEMO" });
  await testControl(walk, "/fail", { method: "POST", path: "/whip/*", status: 503, body: "ingest is full" });
  assert.equal(await page.startStreaming(wd), "Error: WHIP POST offer status 503 Service Unavailable: ingest is full");
  await until("the refused start's capture to end", () => count(walk, /capture stopped/) === 1, 15000);
  assert.equal(await wd.execute("return document.querySelector('.action-row button') && document.querySelector('.action-row button').textContent.trim()"), "Start streaming");

  // Signing out while live stops the stream and clears the room's record.
  peer = await member(walk, "witness@example.com");
  assert.equal(await page.startStreaming(wd), "Live");
  await until("the record", () => peer.present().some((r) => r.p2pStreamUrl), 20000);
  await page.signOut(wd);
  await until("the ingest's DELETE", () => serviceSaid(walk, /no longer live \(the publisher ended it\)/), 15000);
  await until("the record to go", () => !peer.present().some((r) => r.p2pStreamUrl), 15000);

  // The ingest vanishes mid-stream: the network warning, then the error phase; the stream ends.
  await page.signIn(wd, email, walk.codes);
  await page.waitForRoomTitle(wd);
  assert.equal(await page.startStreaming(wd), "Live");
  await peer.leave();
  peer = null;
  walk.standIn.child.kill("SIGKILL");
  await until("the network warning", async () => (await page.warnings(wd)).some((w) => w.category === "network"), 20000);
  assert.equal(
    await page.waitForStatus(wd, /^Error: /, 60000),
    "Error: Network connection failed and could not recover. Check your internet connection.");
  await until("the stream's tasks to end", () => /stats\/IDR task exiting/.test(programLog(walk)), 15000);
  await until("the stop the page asked for", () => /WHIP DELETE failed/.test(programLog(walk)), 30000);
  // Every capture that started has stopped: the refused start, the signed-out stream, this one.
  await until("every capture to stop", () => count(walk, /capture stopped/) === 3, 15000);
  assert.equal(count(walk, /X11 capture session started/), 3);
});
