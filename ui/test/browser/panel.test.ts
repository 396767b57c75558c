// The stream panel in Chromium: the room block against the stand-in, the quality slider, and a
// stream from start to stop with the program faked and presence on the stand-in's realtime.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { screenshot, signedInStore, startHarness, type Harness, type PageUnderTest } from "./harness.ts";
import { waitFor } from "./wait.ts";

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

let n = 0;
/** A new user, signed in, with the panel showing. */
async function panelFor(setup: (email: string) => Promise<void> = async () => {}, localStorage: Record<string, string> = {}) {
  const email = `user${++n}@example.org`;
  const kv = await signedInStore(h, email);
  await setup(email);
  const p = await h.open({ kv, localStorage: { "orvelstream.tos.accepted_v1": "true", ...localStorage } });
  await p.page.locator(".stream-panel").waitFor();
  return { p, email, page: p.page };
}

const text = (p: PageUnderTest, sel: string) => p.page.locator(sel).first().textContent();
const statusText = (p: PageUnderTest) => text(p, ".status-text");
const trayStates = async (p: PageUnderTest) => (await p.calls("set_tray_streaming")).map((c) => c.args.state);

test("room block: details, a room without a name, details failing, no room", async () => {
  const code = "Team 7/A";
  await h.standIn.control("/rooms", { code, name: "Team room", isPublic: true, maxUsers: 10, description: "Weekly review", hostDisplayName: "Bea" });
  const { p, email, page } = await panelFor(async (email) => {
    await h.standIn.control("/users/current-room", { email, room: code });
  });
  await page.locator(".room-title").waitFor();
  assert.equal(await text(p, ".room-label"), "Room");
  assert.equal(await text(p, ".room-title"), "Team room");
  assert.deepEqual(await page.locator(".room-meta").allTextContents(), ["· 0 / 10 people", "· public"]);
  assert.deepEqual(await page.locator(".room-sub").allTextContents(), ["Hosted by Bea", "Weekly review"]);
  assert.equal(await text(p, ".room-code"), code);
  assert.equal(await page.locator(".room-code").getAttribute("data-selectable"), "true");
  assert.equal(await page.locator(".room-refresh").getAttribute("title"), "Refresh");

  // Without a name the code is the title; without a capacity only the count shows.
  await h.standIn.control("/rooms", { code, name: "", maxUsers: null, isPublic: false, description: null, hostDisplayName: null });
  await page.locator(".room-refresh").click();
  await page.locator(".room-title", { hasText: code }).waitFor();
  assert.deepEqual(await page.locator(".room-meta").allTextContents(), ["· 0 people"]);
  assert.equal(await page.locator(".room-sub").count(), 0);

  // The room's details failing: the code alone, in monospace.
  await h.standIn.control("/fail", { path: "/functions/v1/api/rooms/" + encodeURIComponent(code), status: 500, body: "boom" });
  await page.locator(".room-refresh").click();
  await page.locator(".room-title.room-mono").waitFor();
  assert.equal(await text(p, ".room-title.room-mono"), code);
  await waitFor(() => p.console.some((l) => l.text.startsWith("[OrvelStream] room detail fetch failed")));

  // Out of the room: the join hint and the big Refresh button; back in, Refresh shows it.
  await h.standIn.control("/users/current-room", { email, room: null });
  await page.locator(".room-refresh").click();
  await page.locator(".room-sub", { hasText: "Join a room in Orvel first." }).waitFor();
  const big = page.locator(".room-refresh-big");
  assert.equal(await big.textContent(), "Refresh");
  await h.standIn.control("/users/current-room", { email, room: "DEMO" });
  await big.click();
  await page.locator(".room-title", { hasText: "Demo room" }).waitFor();

  // A failing "me" call shows its message.
  await h.standIn.control("/fail", { path: "/functions/v1/api/users/me", status: 503, body: "maintenance" });
  await page.locator(".room-refresh").click();
  await page.locator(".room-title", { hasText: "Demo room" }).waitFor();
  assert.deepEqual(p.violations, []);
  await p.context.close();
});

test("quality slider: stored choice, ticks, pointer picks and stores a step", async () => {
  const { p, page } = await panelFor(undefined, { "orvelstream.quality": "p2160" });
  assert.equal(await text(p, ".quality-tick.active"), "Best");
  assert.deepEqual(await page.locator(".quality-tick").allTextContents(), ["Low", "Standard", "High", "Best"]);
  assert.equal(await text(p, ".quality-hint"), "Higher quality uses more bandwidth. Reduce quality if playback is not smooth.");
  const box = (await page.locator(".orvel-slider").boundingBox())!;
  assert.equal(box.height, 22);
  const stepX = (i: number) => box.x + 11 + ((box.width - 22) * i) / 3;

  // The tick anchors line up with the steps: first label starts there, last ends there.
  const ticks = await page.locator(".quality-tick").evaluateAll((els) => els.map((e) => e.getBoundingClientRect()).map((r) => [r.left, r.right]));
  assert.ok(Math.abs(ticks[0][0] - stepX(0)) < 1 && Math.abs(ticks[3][1] - stepX(3)) < 1, JSON.stringify(ticks));
  assert.ok(Math.abs((ticks[1][0] + ticks[1][1]) / 2 - stepX(1)) < 1);

  await page.mouse.click(stepX(1) + 10, box.y + 11);
  assert.equal(await text(p, ".quality-tick.active"), "Standard");
  assert.equal(await page.evaluate(() => localStorage.getItem("orvelstream.quality")), "p1080");

  // A drag follows the pointer; it stops at the ends.
  await page.mouse.move(stepX(1), box.y + 11);
  await page.mouse.down();
  await page.mouse.move(stepX(2) - 5, box.y + 40);
  assert.equal(await text(p, ".quality-tick.active"), "High");
  await page.mouse.move(box.x - 100, box.y + 11);
  assert.equal(await text(p, ".quality-tick.active"), "Low");
  await page.mouse.up();
  assert.equal(await page.evaluate(() => localStorage.getItem("orvelstream.quality")), "p540");
  const thumb = (await page.locator(".orvel-slider-thumb").boundingBox())!;
  assert.ok(Math.abs(thumb.x + thumb.width / 2 - stepX(0)) < 1);
  await p.context.close();
});

test("start → live → warnings → stop, mirrored into the tray, presence announced and cleared", async () => {
  const { p, email, page } = await panelFor(async (email) => {
    await h.standIn.control("/users/display-name", { email, displayName: "Streamer One" });
  }, { "orvelstream.quality": "p1296" });
  await page.locator(".room-title", { hasText: "Demo room" }).waitFor();
  assert.equal(await statusText(p), "Idle");
  assert.equal(await page.locator(".status-dot").getAttribute("class"), "status-dot tertiary");

  // The backend start is held for a moment so "starting" can be seen.
  await p.answer("start_stream", { delayMs: 1500, value: null });
  await page.getByRole("button", { name: "Start streaming" }).click();
  await page.locator(".status-text", { hasText: "Starting…" }).waitFor();
  assert.equal(await page.locator(".action-row .status-spinner").count(), 1);
  assert.equal(await page.locator(".orvel-slider.disabled").count(), 1);
  await page.locator(".status-text", { hasText: "Live" }).waitFor();
  assert.equal(await page.locator(".status-dot").getAttribute("class"), "status-dot success");
  assert.deepEqual(await trayStates(p), ["idle", "starting", "live"]);

  const [start] = await p.calls("start_stream");
  const args = start.args.args as { access_token: string; whip_url: string; quality: string };
  assert.equal(args.quality, "p1296");
  assert.ok(args.access_token.split(".").length === 3);
  const inputs = await h.standIn.control<Array<{ uid: string; name: string; owner: string; whep_url: string }>>("/live-inputs");
  const mine = inputs.find((i) => i.owner === email)!;
  assert.equal(mine.name, "Streamer One");
  assert.match(args.whip_url, /^https?:\/\//);

  // The live-input line shows the ingest address by its origin only.
  const line = p.console.find((l) => l.text.startsWith("[OrvelStream] live input"))!;
  assert.equal(line.text, `[OrvelStream] live input ${mine.uid} whip= ${new URL(args.whip_url).origin}/… whep= ${mine.whep_url}`);

  // Presence: the record on the room's channel.
  type Channel = { topic: string; private: boolean; presences: Record<string, { metas: Array<Record<string, unknown>> }> };
  const presence = async () => {
    const channels = await h.standIn.control<Channel[]>("/presence");
    const room = channels.filter((c) => c.topic.endsWith("room-presence:DEMO") && c.private);
    return room.flatMap((c) => Object.values(c.presences).flatMap((p) => p.metas)).filter((r) => r.p2pStreamUrl === mine.whep_url);
  };
  await waitFor(async () => (await presence()).length === 1, 5000, "the presence record");
  const [record] = await presence();
  assert.equal(record.displayName, "Streamer One");
  assert.equal(record.isStreamPaused, false);
  assert.match(String(record.startedAt), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.equal(record.user_id, String(record.user_id).toLowerCase());

  // Dragging the slider while live moves nothing.
  const box = (await page.locator(".orvel-slider").boundingBox())!;
  await page.mouse.move(box.x + box.width - 11, box.y + 11);
  await page.mouse.down();
  await page.mouse.move(box.x + 11, box.y + 11);
  await page.mouse.up();
  assert.equal(await text(p, ".quality-tick.active"), "High");

  // Warnings: in first-arrival order, replaced in place, cleared, dismissed.
  await p.emit("stream://warning", { id: "net-loss", category: "network", message: "Packet loss 12 %" });
  await p.emit("stream://warning", { id: "enc-slow", category: "video", message: "Encoder behind" });
  await p.emit("stream://warning", { id: "net-loss", category: "network", message: "Packet loss 20 %" });
  await p.emit("stream://warning-clear", "not-shown");
  const rows = page.locator(".warning-banner .warning-item");
  await waitFor(async () => (await rows.count()) === 2);
  assert.deepEqual(await page.locator(".warning-message").allTextContents(), ["Packet loss 20 %", "Encoder behind"]);
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.className)), ["warning-item warning-network", "warning-item warning-video"]);
  assert.deepEqual(await page.locator(".warning-category").allTextContents(), ["network", "video"]);
  const tint = await rows.evaluateAll((els) => els.map((e) => getComputedStyle(e).backgroundColor));
  assert.deepEqual(tint, ["rgba(229, 107, 107, 0.12)", "rgba(245, 175, 65, 0.12)"]);
  assert.ok(p.console.some((l) => l.type === "warning" && l.text === "[OrvelStream] stream warning [network] net-loss: Packet loss 12 %"));
  await screenshot(page, "panel-live-warnings");
  await page.getByRole("button", { name: "Dismiss warning" }).nth(1).click();
  assert.deepEqual(await page.locator(".warning-message").allTextContents(), ["Packet loss 20 %"]);

  await p.answer("stop_stream", { delayMs: 1500, value: null });
  await page.getByRole("button", { name: "Stop streaming" }).click();
  await page.locator(".status-text", { hasText: "Stopping…" }).waitFor();
  await page.locator(".status-text", { hasText: "Idle" }).waitFor();
  assert.equal(await page.locator(".warning-banner").count(), 0);
  assert.deepEqual(await trayStates(p), ["idle", "starting", "live", "stopping", "idle"]);
  await waitFor(async () => (await presence()).length === 0, 5000, "the presence record gone");
  assert.deepEqual(p.violations, []);
  await p.context.close();
});

test("tray events start and stop; a backend error stops the stream and shows its text", async () => {
  const { p, page } = await panelFor();
  await page.locator(".room-title").waitFor();
  assert.equal(await text(p, ".quality-tick.active"), "Standard", "nothing stored: Standard");
  await p.emit("tray://start");
  await page.locator(".status-text", { hasText: "Live" }).waitFor();
  await p.emit("tray://stop");
  await page.locator(".status-text", { hasText: "Idle" }).waitFor();

  await page.getByRole("button", { name: "Start streaming" }).click();
  await page.locator(".status-text", { hasText: "Live" }).waitFor();
  await p.emit("stream://warning", { id: "w", category: "audio", message: "quiet" });
  const stopsBefore = (await p.calls("stop_stream")).length;
  await p.emit("stream://error", "connection failed");
  await page.locator(".status-text", { hasText: "Error: connection failed" }).waitFor();
  assert.equal(await page.locator(".status-dot").getAttribute("class"), "status-dot danger");
  assert.equal(await page.locator(".warning-banner").count(), 0);
  await waitFor(async () => (await p.calls("stop_stream")).length === stopsBefore + 1);
  assert.ok(p.console.some((l) => l.type === "error" && l.text === "[OrvelStream] backend stream error: connection failed"));
  assert.equal(await page.getByRole("button", { name: "Start streaming" }).count(), 1);

  await p.emit("stream://error", "");
  await page.locator(".status-text", { hasText: "Error: Streaming stopped unexpectedly." }).waitFor();
  assert.deepEqual(await trayStates(p), ["idle", "starting", "live", "stopping", "idle", "starting", "live", "error"]);
  await p.context.close();
});

test("failing starts: the backend's text, no room, a presence join that times out", async () => {
  const { p, email, page } = await panelFor();
  await page.locator(".room-title").waitFor();
  await p.answer("start_stream", { error: "starting screen + audio capture: no display" });
  await page.getByRole("button", { name: "Start streaming" }).click();
  await page.locator(".status-text", { hasText: "Error: starting screen + audio capture: no display" }).waitFor();
  await waitFor(async () => (await p.calls("stop_stream")).length === 1, 5000, "one stop_stream");
  assert.ok(p.console.some((l) => l.type === "error" && l.text === "[OrvelStream] start failed starting screen + audio capture: no display"));

  await p.answer("start_stream", { value: null });
  await h.standIn.control("/realtime/fail-join", { topic: "room-presence:DEMO", mode: "error", reason: "not a member" });
  await page.getByRole("button", { name: "Start streaming" }).click();
  await page.locator(".status-text", { hasText: /^Error: / }).filter({ hasNotText: "capture" }).waitFor({ timeout: 15_000 });
  await waitFor(async () => (await p.calls("stop_stream")).length === 2, 5000, "a second stop_stream");

  await h.standIn.control("/users/current-room", { email, room: null });
  await page.getByRole("button", { name: "Start streaming" }).click();
  await page.locator(".status-text", { hasText: "Error: Join a room before starting a stream." }).waitFor();
  await page.locator(".room-sub", { hasText: "Join a room in Orvel first." }).waitFor();
  assert.equal((await p.calls("start_stream")).length, 2, "no backend start without a room");
  await p.context.close();
});

test("a tray Stop or a backend error during the start wins: no Live, the tray and presence follow; a tray Start while live is ignored", async () => {
  const START_DELAY_MS = 1500;
  const cases = [
    { name: "tray stop", fire: (p: PageUnderTest) => p.emit("tray://stop"), status: "Idle", tray: ["idle", "starting", "stopping", "idle"] },
    { name: "backend error", fire: (p: PageUnderTest) => p.emit("stream://error", "connection failed"), status: "Error: connection failed", tray: ["idle", "starting", "error"] },
  ];
  for (const c of cases) {
    const { p, email, page } = await panelFor();
    await page.locator(".room-title").waitFor();
    await p.answer("start_stream", { delayMs: START_DELAY_MS, value: null });
    await page.getByRole("button", { name: "Start streaming" }).click();
    await waitFor(async () => (await p.calls("start_stream")).length === 1, 5000, c.name + ": start_stream called");
    await c.fire(p);
    // The program's stop goes out once its start has answered, so it stops the session that start stored.
    const [start] = await p.calls("start_stream");
    await waitFor(async () => (await p.calls("stop_stream")).some((s) => s.at >= start.at + START_DELAY_MS), 10_000, c.name + ": a stop after the start answered");
    await page.locator(".status-text", { hasText: c.status }).waitFor();
    assert.equal(await statusText(p), c.status, c.name);
    assert.deepEqual(await trayStates(p), c.tray, c.name);
    const inputs = await h.standIn.control<Array<{ owner: string; whep_url: string }>>("/live-inputs");
    const mine = inputs.filter((i) => i.owner === email).map((i) => i.whep_url);
    const records = JSON.stringify(await h.standIn.control("/presence"));
    assert.ok(mine.length === 1 && !records.includes(mine[0]), c.name + ": nothing announced in the room");
    await p.context.close();
  }

  const { p, page } = await panelFor();
  await page.locator(".room-title").waitFor();
  await page.getByRole("button", { name: "Start streaming" }).click();
  await page.locator(".status-text", { hasText: "Live" }).waitFor();
  await p.emit("tray://start");
  await p.emit("tray://start");
  assert.equal((await p.calls("start_stream")).length, 1, "no second start");
  assert.equal(await statusText(p), "Live");
  assert.deepEqual(await trayStates(p), ["idle", "starting", "live"]);
  await p.context.close();
});
