// The stream panel's logic with a fake bridge and fake service: phases, tray mirror, the start and
// stop sequences, the program's events.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { LiveInput, MeResponse } from "../../src/service/api.ts";
import type { Quality } from "../../src/state/quality.ts";
import { statusOf, StreamController, type StreamPhase } from "../../src/state/stream.ts";
import { addWarning, removeWarning } from "../../src/state/warnings.ts";
import { deferred, FakeBridge, recordConsole, settle } from "./fakes.ts";

const LIVE: LiveInput = {
  uid: "uid-1",
  whip_url: "https://ingest.example.net:8443/live/uid-1/whip?token=SECRET",
  whep_url: "https://play.example.net/uid-1/whep",
};

function setup(over: { me?: () => Promise<MeResponse>; live?: () => Promise<LiveInput>; publish?: () => Promise<void> } = {}) {
  const bridge = new FakeBridge();
  const log: string[] = [];
  const session = { accessToken: "token-A" as string | null, email: "ann@example.org" as string | null };
  let quality: Quality = "p1080";
  const liveNames: string[] = [];
  const published: unknown[] = [];
  const deps = {
    bridge,
    api: {
      getMe: over.me ?? (async () => ({ currentRoom: "ROOM1", displayName: "Ann" })),
      startLiveInput: async (name: string) => {
        liveNames.push(name);
        return (over.live ?? (async () => LIVE))();
      },
    },
    presence: {
      publish: async (...args: unknown[]) => {
        log.push("publish");
        published.push(args);
        if (over.publish) await over.publish();
      },
      clear: async () => {
        log.push("clear");
      },
    },
    room: {
      refresh: () => {
        log.push("room.refresh");
      },
    },
    session: () => session,
    quality: () => quality,
  };
  const stream = new StreamController(deps);
  const tray = () => bridge.named("set_tray_streaming").map((c) => c.args.state);
  const phase = () => stream.state.get().phase;
  return {
    bridge,
    deps,
    stream,
    log,
    session,
    setQuality: (q: Quality) => (quality = q),
    liveNames,
    published,
    tray,
    phase,
  };
}

test("status row text and dot for each phase", () => {
  const cases: Array<[StreamPhase, string, string]> = [
    [{ state: "idle" }, "tertiary", "Idle"],
    [{ state: "starting" }, "accent", "Starting…"],
    [{ state: "live", whepUrl: "x" }, "success", "Live"],
    [{ state: "stopping" }, "accent", "Stopping…"],
    [{ state: "error", message: "boom" }, "danger", "Error: boom"],
  ];
  for (const [phase, dot, text] of cases) assert.deepEqual(statusOf(phase), { dot, text });
});

test("warning map keeps first-arrival order, replaces in place, removes only the named id", () => {
  let list = addWarning([], { id: "a", category: "network", message: "m1" });
  list = addWarning(list, { id: "b", category: "video", message: "m2" });
  list = addWarning(list, { id: "a", category: "network", message: "m3" });
  assert.deepEqual(list.map((w) => [w.id, w.message]), [["a", "m3"], ["b", "m2"]]);
  const same = removeWarning(list, "zz");
  assert.equal(same, list, "removing an unknown id changes nothing");
  assert.deepEqual(removeWarning(list, "a").map((w) => w.id), ["b"]);
});

test("start: service, backend and presence in order, then live; the tray follows each change once", async (t) => {
  const lines = recordConsole(t);
  const s = setup();
  s.setQuality("p2160");
  await s.stream.start();
  assert.deepEqual(s.phase(), { state: "live", whepUrl: LIVE.whep_url });
  assert.deepEqual(s.tray(), ["idle", "starting", "live"]);
  assert.deepEqual(s.liveNames, ["Ann"]);
  assert.deepEqual(s.bridge.named("start_stream").map((c) => c.args), [
    { args: { access_token: "token-A", whip_url: LIVE.whip_url, quality: "p2160" } },
  ]);
  assert.deepEqual(s.published, [[LIVE.whep_url, "ROOM1", "Ann"]]);
  // The live-input line names the ingest address by its origin only.
  const line = lines.find((l) => l.args[0] === "[OrvelStream] live input");
  assert.deepEqual(line?.args, ["[OrvelStream] live input", "uid-1", "whip=", "https://ingest.example.net:8443/…", "whep=", LIVE.whep_url]);
  assert.ok(!JSON.stringify(lines).includes("SECRET"));
});

test("the live input is named after the display name, else the e-mail, else OrvelStream", async (t) => {
  recordConsole(t);
  const cases: Array<[string | null | undefined, string | null, string]> = [
    ["Ann", "a@b.c", "Ann"],
    [null, "a@b.c", "a@b.c"],
    ["", "a@b.c", "a@b.c"],
    [undefined, null, "OrvelStream"],
  ];
  for (const [displayName, email, want] of cases) {
    const s = setup({ me: async () => ({ currentRoom: "R", displayName }) });
    s.session.email = email;
    await s.stream.start();
    assert.deepEqual(s.liveNames, [want]);
    assert.equal((s.published[0] as unknown[])[2], displayName || null);
  }
});

test("start without a session, or without a room, ends in the error phase", async (t) => {
  recordConsole(t);
  const noSession = setup();
  noSession.session.accessToken = null;
  await noSession.stream.start();
  assert.deepEqual(noSession.phase(), { state: "error", message: "Not signed in." });
  assert.deepEqual(noSession.tray(), ["idle", "error"]);
  assert.equal(noSession.bridge.named("start_stream").length, 0);

  for (const currentRoom of [null, undefined, ""]) {
    const s = setup({ me: async () => ({ currentRoom }) });
    await s.stream.start();
    assert.deepEqual(s.phase(), { state: "error", message: "Join a room before starting a stream." });
    assert.deepEqual(s.log, ["room.refresh"]);
    assert.deepEqual(s.liveNames, []);
    assert.equal(s.bridge.named("stop_stream").length, 0);
  }
});

test("a failing step shows its message, stops the backend once and clears presence", async (t) => {
  const cases: Array<{ name: string; over: Parameters<typeof setup>[0]; backendFails?: string; want: string }> = [
    { name: "get me", over: { me: async () => Promise.reject(new Error("/users/me 500: down")) }, want: "/users/me 500: down" },
    { name: "live input", over: { live: async () => Promise.reject(new Error("/streams/start 403: no")) }, want: "/streams/start 403: no" },
    { name: "backend", over: {}, backendFails: "bad whip_url: invalid port", want: "bad whip_url: invalid port" },
    { name: "presence", over: { publish: async () => Promise.reject(new Error("TIMED_OUT")) }, want: "TIMED_OUT" },
  ];
  for (const c of cases) {
    const lines = recordConsole(t);
    const s = setup(c.over);
    if (c.backendFails) s.bridge.fail("start_stream", c.backendFails);
    s.bridge.fail("stop_stream", "stop failed too");
    await s.stream.start();
    assert.deepEqual(s.phase(), { state: "error", message: c.want }, c.name);
    assert.equal(s.bridge.named("stop_stream").length, 1, c.name);
    assert.equal(s.log.at(-1), "clear", c.name);
    assert.deepEqual(s.tray(), ["idle", "starting", "error"], c.name);
    assert.ok(lines.some((l) => l.level === "error" && l.args[0] === "[OrvelStream] start failed" && l.args[1] === c.want), c.name);
  }
});

test("stop: stopping, backend stop, presence cleared, warnings gone, idle, room refreshed", async (t) => {
  const lines = recordConsole(t);
  const s = setup();
  await s.stream.start();
  s.bridge.emit("stream://warning", { id: "w1", category: "network", message: "loss" });
  s.bridge.fail("stop_stream", "nothing to stop");
  s.log.length = 0;
  await s.stream.stop();
  assert.deepEqual(s.phase(), { state: "idle" });
  assert.deepEqual(s.stream.state.get().warnings, []);
  assert.deepEqual(s.log, ["clear", "room.refresh"]);
  assert.deepEqual(s.tray(), ["idle", "starting", "live", "stopping", "idle"]);
  assert.ok(lines.some((l) => l.level === "warn" && l.args[0] === "stop_stream failed" && l.args[1] === "nothing to stop"));
});

test("tray events run the sequences with the newest session and quality", async (t) => {
  recordConsole(t);
  const s = setup();
  s.session.accessToken = "token-B";
  s.setQuality("p540");
  s.bridge.emit("tray://start");
  await settle();
  assert.equal(s.phase().state, "live");
  assert.deepEqual(s.bridge.named("start_stream")[0].args, {
    args: { access_token: "token-B", whip_url: LIVE.whip_url, quality: "p540" },
  });
  s.bridge.emit("tray://stop");
  await settle();
  assert.equal(s.phase().state, "idle");
});

test("a stop or a fatal error during the start wins: phase, tray and presence stay undone", async (t) => {
  // Where the start is when the stop or error comes, and what of the start reached the backend.
  type Point = "live input" | "start_stream" | "presence";
  const points: Point[] = ["live input", "start_stream", "presence"];
  const interrupters = [
    { name: "tray stop", fire: (s: ReturnType<typeof setup>) => s.bridge.emit("tray://stop"), phase: { state: "idle" }, tray: ["idle", "starting", "stopping", "idle"] },
    { name: "backend error", fire: (s: ReturnType<typeof setup>) => s.bridge.emit("stream://error", "connection failed"), phase: { state: "error", message: "connection failed" }, tray: ["idle", "starting", "error"] },
  ];
  for (const who of interrupters) {
    for (const at of points) {
      const what = `${who.name} during ${at}`;
      recordConsole(t);
      const gates = { live: deferred<LiveInput>(), backend: deferred<null>(), publish: deferred<void>() };
      const s = setup({
        live: at === "live input" ? () => gates.live.promise : undefined,
        publish: at === "presence" ? () => gates.publish.promise : undefined,
      });
      if (at === "start_stream") s.bridge.answer("start_stream", () => gates.backend.promise);
      const starting = s.stream.start();
      await settle();
      assert.equal(s.phase().state, "starting", what);
      who.fire(s);
      await settle();
      const stopsBeforeAnswer = s.bridge.named("stop_stream").length;
      gates.live.resolve(LIVE);
      gates.backend.resolve(null);
      gates.publish.resolve();
      await starting;
      await settle();
      await settle();
      assert.deepEqual(s.phase(), who.phase, what);
      assert.deepEqual(s.tray(), who.tray, what);
      const calls = s.bridge.calls.map((c) => c.name).filter((n) => n === "start_stream" || n === "stop_stream");
      if (at === "live input") {
        assert.deepEqual(calls, ["stop_stream"], what + ": the backend is never started");
      } else {
        // The stop goes out once the backend has answered the start, so it reaches what the start stored.
        if (at === "start_stream") assert.equal(stopsBeforeAnswer, 0, what + ": no stop while start_stream runs");
        assert.deepEqual(calls, ["start_stream", "stop_stream"], what);
      }
      assert.ok(s.log.includes("clear") && s.log.lastIndexOf("clear") > s.log.lastIndexOf("publish"), what + ": presence cleared after any announcement");
      assert.equal(s.log.filter((l) => l === "publish").length, at === "presence" ? 1 : 0, what);
    }
  }
});

test("a start from the tray is ignored unless the phase allows one", async (t) => {
  recordConsole(t);
  const s = setup();
  await s.stream.start();
  assert.equal(s.phase().state, "live");
  s.bridge.emit("tray://start");
  await settle();
  assert.equal(s.bridge.named("start_stream").length, 1, "live: no second start");
  assert.equal(s.liveNames.length, 1, "live: no second live input");
  assert.equal(s.log.filter((l) => l === "publish").length, 1, "live: presence not announced again");

  const gate = deferred<null>();
  s.bridge.answer("stop_stream", () => gate.promise);
  const stopping = s.stream.stop();
  await settle();
  s.bridge.emit("tray://start");
  await settle();
  assert.equal(s.phase().state, "stopping", "stopping: ignored");
  gate.resolve(null);
  await stopping;

  const held = deferred<LiveInput>();
  const t2 = setup({ live: () => held.promise });
  const first = t2.stream.start();
  await settle();
  t2.bridge.emit("tray://start");
  await settle();
  assert.equal(t2.liveNames.length, 1, "starting: ignored");
  held.resolve(LIVE);
  await first;
  assert.deepEqual(t2.tray(), ["idle", "starting", "live"]);
});

test("stop: the phase follows the backend's stop, not the presence leave; the next start waits for the leave", async (t) => {
  recordConsole(t);
  const leave = deferred<void>();
  const s = setup();
  let clearing = false;
  (s.deps.presence as { clear(): Promise<void> }).clear = async () => {
    clearing = true;
    s.log.push("clear");
    await leave.promise;
    clearing = false;
  };
  await s.stream.start();
  await s.stream.stop();
  assert.deepEqual(s.phase(), { state: "idle" });
  assert.equal(clearing, true, "idle while presence is still leaving");

  const again = s.stream.start();
  await settle();
  assert.equal(s.phase().state, "starting");
  assert.equal(s.liveNames.length, 1, "the next start waits for the leave");
  leave.resolve();
  await again;
  assert.equal(s.phase().state, "live");
  assert.equal(s.liveNames.length, 2);
});

test("stopIfRunning (before a sign-out) stops a live or starting stream and waits; idle does nothing", async (t) => {
  recordConsole(t);
  const idle = setup();
  await idle.stream.stopIfRunning();
  assert.deepEqual(idle.tray(), ["idle"]);
  assert.equal(idle.bridge.named("stop_stream").length, 0);

  const live = setup();
  await live.stream.start();
  await live.stream.stopIfRunning();
  assert.deepEqual(live.phase(), { state: "idle" });
  assert.equal(live.bridge.named("stop_stream").length, 1);

  const gate = deferred<null>();
  const stopping = setup();
  await stopping.stream.start();
  stopping.bridge.answer("stop_stream", () => gate.promise);
  void stopping.stream.stop();
  let done = false;
  const waited = stopping.stream.stopIfRunning().then(() => (done = true));
  await settle();
  assert.equal(done, false, "waits for the stop under way");
  gate.resolve(null);
  await waited;
  assert.deepEqual(stopping.phase(), { state: "idle" });
  assert.equal(stopping.bridge.named("stop_stream").length, 1, "no second stop");
});

test("backend error: message shown, warnings cleared, backend stopped, presence cleared", async (t) => {
  const lines = recordConsole(t);
  const s = setup();
  await s.stream.start();
  s.bridge.emit("stream://warning", { id: "w", category: "video", message: "slow" });
  s.log.length = 0;
  s.bridge.emit("stream://error", "connection failed");
  assert.deepEqual(s.phase(), { state: "error", message: "connection failed" });
  assert.deepEqual(s.stream.state.get().warnings, []);
  await settle();
  assert.equal(s.bridge.named("stop_stream").length, 1);
  assert.deepEqual(s.log, ["clear"]);
  assert.ok(lines.some((l) => l.level === "error" && l.args[0] === "[OrvelStream] backend stream error:" && l.args[1] === "connection failed"));

  // An empty or missing payload gets the generic text; a second error while in error leaves the tray alone.
  for (const payload of ["", null, undefined]) {
    s.bridge.emit("stream://error", payload);
    assert.deepEqual(s.phase(), { state: "error", message: "Streaming stopped unexpectedly." });
  }
  assert.deepEqual(s.tray(), ["idle", "starting", "live", "error"]);
});

test("warnings: logged, replaced by id in place, cleared by id, dismissed one at a time; a start clears them", async (t) => {
  const lines = recordConsole(t);
  const s = setup();
  s.bridge.emit("stream://warning", { id: "net", category: "network", message: "first" });
  s.bridge.emit("stream://warning", { id: "vid", category: "video", message: "v" });
  s.bridge.emit("stream://warning", { id: "net", category: "network", message: "second" });
  assert.deepEqual(s.stream.state.get().warnings.map((w) => w.message), ["second", "v"]);
  assert.ok(lines.some((l) => l.level === "warn" && l.args[0] === "[OrvelStream] stream warning [network] net: first"));
  const before = s.stream.state.get().warnings;
  s.bridge.emit("stream://warning-clear", "unknown");
  assert.equal(s.stream.state.get().warnings, before);
  s.stream.dismissWarning("vid");
  assert.deepEqual(s.stream.state.get().warnings.map((w) => w.id), ["net"]);
  await s.stream.start();
  assert.deepEqual(s.stream.state.get().warnings, []);
  s.bridge.emit("stream://warning", { id: "a", category: "audio", message: "x" });
  s.bridge.emit("stream://warning-clear", "a");
  assert.deepEqual(s.stream.state.get().warnings, []);
});

test("removal: listeners gone, backend stopped; a start that was under way undoes itself", async (t) => {
  recordConsole(t);
  const gate = deferred<LiveInput>();
  const s = setup({ live: () => gate.promise });
  const starting = s.stream.start();
  await settle();
  s.stream.dispose();
  for (const e of ["tray://start", "tray://stop", "stream://error", "stream://warning", "stream://warning-clear"]) {
    assert.equal(s.bridge.listenerCount(e), 0, e);
  }
  assert.equal(s.bridge.named("stop_stream").length, 1);
  gate.resolve(LIVE);
  await starting;
  assert.equal(s.bridge.named("start_stream").length, 0, "no stream starts for a panel that is gone");
  assert.equal(s.log.includes("publish"), false);
  const trayCalls = s.tray().length;
  s.bridge.emit("tray://start");
  await settle();
  assert.equal(s.tray().length, trayCalls, "no tray update after removal");
});
