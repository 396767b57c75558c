// Room presence through the real client's realtime channel against the stand-in.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createClient } from "@supabase/supabase-js";
import WebSocket from "ws";
import { startServer, signIn, api, testControl, sleep, DEV_ANON_KEY } from "./helpers.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const CHANNEL_OPTIONS = { config: { private: true, broadcast: { self: false, ack: false } } };

async function waitFor(what, fn, timeoutMs = 8000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// Subscribes and resolves with the first final status and its error.
function subscribe(channel, timeoutMs) {
  return new Promise((resolve) => {
    channel.subscribe((status, err) => {
      if (["SUBSCRIBED", "CHANNEL_ERROR", "TIMED_OUT", "CLOSED"].includes(status)) resolve({ status, err });
    }, timeoutMs);
  });
}

function record(userId, name, url) {
  return { user_id: userId, displayName: name, p2pStreamUrl: url, isStreamPaused: false, startedAt: "2026-01-31T18:05:09.123Z" };
}

// Everyone's records but the presence references the client adds.
function recordsOf(channel) {
  return Object.values(channel.presenceState()).flat().map(({ presence_ref, ...rest }) => rest);
}

// A raw protocol 2.0.0 socket for what the client library never sends.
async function rawSocket(server, { apikey = DEV_ANON_KEY, vsn = "2.0.0", origin } = {}) {
  const wsUrl = `${server.url.replace(/^http/, "ws")}/realtime/v1/websocket?vsn=${vsn}${apikey ? `&apikey=${apikey}` : ""}`;
  const ws = new WebSocket(wsUrl, origin ? { origin } : {});
  const inbox = [];
  ws.on("message", (d) => inbox.push(JSON.parse(d.toString())));
  await new Promise((resolve, reject) => { ws.once("open", resolve); ws.once("error", reject); ws.once("unexpected-response", (req, res) => reject(new Error(`HTTP ${res.statusCode}`))); });
  ws.inbox = inbox;
  ws.next = (pred, what = "a message") => waitFor(what, () => inbox.find(pred), 5000);
  return ws;
}

describe("room presence", () => {
  let server;
  let alice;
  let bob;
  const clients = [];
  before(async () => {
    server = await startServer({ args: ["--heartbeat-timeout", "2"] });
    alice = await signIn(server, "alice@example.com");
    bob = await signIn(server, "bob@example.com");
    clients.push(alice.supabase, bob.supabase);
  });
  after(async () => {
    for (const c of clients) await c.removeAllChannels().catch(() => {});
    await server?.stop();
  });

  test("two members see each other's records unchanged, and the room counts them", async () => {
    const a = alice.supabase.channel("room-presence:DEMO", CHANNEL_OPTIONS).on("presence", { event: "sync" }, () => {});
    const b = bob.supabase.channel("room-presence:DEMO", CHANNEL_OPTIONS).on("presence", { event: "sync" }, () => {});
    assert.equal((await subscribe(a)).status, "SUBSCRIBED");
    assert.equal((await subscribe(b)).status, "SUBSCRIBED");
    const aliceRecord = record("AbC-Mixed-Case-Id", "Alice", "http://127.0.0.1:1/whep/x");
    const bobRecord = record("bob-id", "", "");
    assert.equal(await a.track(aliceRecord), "ok");
    assert.equal(await b.track(bobRecord), "ok");
    for (const ch of [a, b]) {
      await waitFor("both records", () => recordsOf(ch).length === 2);
      assert.deepEqual(recordsOf(ch).sort((x, y) => x.user_id.localeCompare(y.user_id)), [aliceRecord, bobRecord]);
    }
    const room = await api(server, "/functions/v1/api/rooms/DEMO", { token: alice.session.access_token });
    assert.equal(room.json.activeUsers, 2);

    // A heartbeat re-track replaces the record instead of adding one.
    const updated = { ...aliceRecord, isStreamPaused: true };
    await a.track(updated);
    await waitFor("the replaced record", () => recordsOf(b).some((r) => r.user_id === "AbC-Mixed-Case-Id" && r.isStreamPaused));
    assert.equal(recordsOf(b).length, 2);

    // Untrack removes the record; a new track brings it back; leaving removes it again.
    assert.equal(await a.untrack(), "ok");
    await waitFor("alice's record gone", () => recordsOf(b).length === 1);
    await a.track(aliceRecord);
    await waitFor("alice's record back", () => recordsOf(b).length === 2);
    assert.equal(await alice.supabase.removeChannel(a), "ok");
    await waitFor("alice gone after leaving", () => recordsOf(b).length === 1);
    assert.deepEqual(recordsOf(b), [bobRecord]);
    assert.equal((await api(server, "/functions/v1/api/rooms/DEMO", { token: alice.session.access_token })).json.activeUsers, 1);
    await bob.supabase.removeChannel(b);
  });

  test("a page that only tracks (no presence listener) still subscribes and is seen", async () => {
    const watcher = bob.supabase.channel("room-presence:DEMO", CHANNEL_OPTIONS).on("presence", { event: "sync" }, () => {});
    assert.equal((await subscribe(watcher)).status, "SUBSCRIBED");
    const page = alice.supabase.channel("room-presence:DEMO", CHANNEL_OPTIONS);
    assert.equal((await subscribe(page)).status, "SUBSCRIBED");
    await page.track(record("a", "Alice", "u"));
    await waitFor("the page's record", () => recordsOf(watcher).length === 1);
    await alice.supabase.removeChannel(page);
    await waitFor("the page's record gone", () => recordsOf(watcher).length === 0);
    await bob.supabase.removeChannel(watcher);
  });

  test("a non-member, an anonymous client and an expired token get CHANNEL_ERROR", async () => {
    await testControl(server, "/rooms", { code: "SECRET", name: "Secret", members: ["bob@example.com"] });
    const outsider = alice.supabase.channel("room-presence:SECRET", CHANNEL_OPTIONS);
    const refused = await subscribe(outsider);
    assert.equal(refused.status, "CHANNEL_ERROR");
    assert.match(refused.err.message, /Unauthorized/);
    await alice.supabase.removeChannel(outsider);

    const member = bob.supabase.channel("room-presence:SECRET", CHANNEL_OPTIONS);
    assert.equal((await subscribe(member)).status, "SUBSCRIBED");
    await bob.supabase.removeChannel(member);

    const anonymous = createClient(server.url, DEV_ANON_KEY, { auth: { persistSession: false, autoRefreshToken: false } });
    clients.push(anonymous);
    const anon = await subscribe(anonymous.channel("room-presence:DEMO", CHANNEL_OPTIONS));
    assert.equal(anon.status, "CHANNEL_ERROR");

    const short = await startServer({ args: ["--jwt-expiry", "3"] });
    try {
      const { session } = await signIn(short, "late@example.com");
      // Joined with a token that then runs out (and no fresh one came): the service closes the
      // channel. (On a machine too slow to join within the token's three seconds, skip this part.)
      const ws = await rawSocket(short);
      const joinedInTime = Date.now() < session.expires_at * 1000 - 500;
      ws.send(JSON.stringify(["1", "1", "realtime:room-presence:DEMO", "phx_join", { config: { private: true }, access_token: session.access_token }]));
      const joined = (await ws.next((m) => m[1] === "1"))[4].status;
      if (joinedInTime && joined === "ok") {
        const system = await ws.next((m) => m[3] === "system", "the expiry notice");
        assert.equal(system[4].message, "Token has expired");
        await ws.next((m) => m[3] === "phx_close", "the close");
      } else {
        assert.ok(!joinedInTime, "a token still valid is accepted");
      }
      ws.close();
      await sleep(Math.max(0, session.expires_at * 1000 - Date.now() + 1100));
      const stale = createClient(short.url, DEV_ANON_KEY, { accessToken: async () => session.access_token });
      clients.push(stale);
      await sleep(50); // the client takes the token in a later turn; a join sent before goes without it
      const expired = await subscribe(stale.channel("room-presence:DEMO", CHANNEL_OPTIONS));
      assert.equal(expired.status, "CHANNEL_ERROR");
      assert.match(expired.err.message, /expired/);
      await stale.removeAllChannels();
    } finally {
      await short.stop();
    }
  });

  test("a killed client's record disappears, and so does a silent socket's", async () => {
    const watcher = bob.supabase.channel("room-presence:DEMO", CHANNEL_OPTIONS).on("presence", { event: "sync" }, () => {});
    assert.equal((await subscribe(watcher)).status, "SUBSCRIBED");

    const child = spawn(process.execPath, ["--experimental-websocket", path.join(here, "fixtures", "present.js"), server.url, DEV_ANON_KEY, "DEMO"], {
      env: { ...process.env, ORVEL_TEST_TOKEN: alice.session.access_token, ORVEL_TEST_RECORD: JSON.stringify(record("killed", "K", "u")) },
      stdio: ["ignore", "pipe", "ignore"],
    });
    try {
      await waitFor("the child's record", () => recordsOf(watcher).some((r) => r.user_id === "killed"));
      child.kill("SIGKILL");
      await waitFor("the killed client's record gone", () => !recordsOf(watcher).some((r) => r.user_id === "killed"));
    } finally {
      child.kill("SIGKILL");
    }

    // A socket that stops sending (no heartbeats) is closed after --heartbeat-timeout (2 s here).
    const ws = await rawSocket(server);
    ws.send(JSON.stringify(["1", "1", "realtime:room-presence:DEMO", "phx_join", { config: { private: true, presence: { key: "" } }, access_token: alice.session.access_token }]));
    await ws.next((m) => m[3] === "phx_reply" && m[1] === "1", "the join reply");
    ws.send(JSON.stringify(["1", "2", "realtime:room-presence:DEMO", "presence", { type: "presence", event: "track", payload: record("silent", "S", "u") }]));
    await waitFor("the silent socket's record", () => recordsOf(watcher).some((r) => r.user_id === "silent"));
    const closed = new Promise((resolve) => ws.once("close", resolve));
    await waitFor("the silent socket's record gone", () => !recordsOf(watcher).some((r) => r.user_id === "silent"), 6000);
    await closed;
    await bob.supabase.removeChannel(watcher);
  });

  test("token updates keep the channel; a bad one closes it with a system message", async () => {
    const ws = await rawSocket(server);
    const topic = "realtime:room-presence:DEMO";
    ws.send(JSON.stringify(["7", "7", topic, "phx_join", { config: { private: true, presence: { key: "me", enabled: true } }, access_token: alice.session.access_token }]));
    const reply = await ws.next((m) => m[3] === "phx_reply" && m[1] === "7");
    assert.deepEqual(reply[4], { status: "ok", response: { postgres_changes: [] } });
    const state = await ws.next((m) => m[3] === "presence_state");
    assert.deepEqual([state[0], state[2]], ["7", topic]);

    // A fresh token of the same user is taken quietly; the channel stays.
    const refreshed = (await alice.supabase.auth.refreshSession()).data.session;
    ws.send(JSON.stringify(["7", "8", topic, "access_token", { access_token: refreshed.access_token }]));
    ws.send(JSON.stringify(["7", "9", topic, "presence", { type: "presence", event: "track", payload: { still: "here" } }]));
    assert.deepEqual((await ws.next((m) => m[1] === "9"))[4], { status: "ok", response: {} });
    await ws.next((m) => m[3] === "presence_diff" && m[4].joins.me, "its own presence diff");
    assert.ok(!ws.inbox.some((m) => m[3] === "phx_close"));

    // Another user's token may not take over the channel.
    ws.send(JSON.stringify(["7", "10", topic, "access_token", { access_token: bob.session.access_token }]));
    const system = await ws.next((m) => m[3] === "system", "the system message");
    assert.equal(system[4].status, "error");
    await ws.next((m) => m[3] === "phx_close" && m[0] === "7", "the close");
    // The channel is gone: pushes to it are unmatched.
    ws.send(JSON.stringify(["7", "11", topic, "presence", { type: "presence", event: "track", payload: {} }]));
    const unmatched = await ws.next((m) => m[1] === "11");
    assert.deepEqual(unmatched[4], { status: "error", response: { reason: "unmatched topic" } });
    ws.close();
  });

  test("frames that are not the protocol get an error answer and the socket keeps working", async () => {
    const ws = await rawSocket(server);
    ws.send("this is not JSON");
    ws.send(JSON.stringify([1, 2, 3]));
    ws.send(JSON.stringify(["1", "1", "realtime:x", "phx_join", "not an object"]));
    ws.send(Buffer.from([9, 9, 9]));
    await waitFor("four error answers", () => ws.inbox.filter((m) => m[3] === "phx_error").length === 4);
    for (const m of ws.inbox) assert.match(m[4].reason, /^malformed message: /);
    ws.send(JSON.stringify(["2", "2", "no-prefix", "phx_join", {}]));
    assert.equal((await ws.next((m) => m[1] === "2"))[4].status, "error");
    ws.send(JSON.stringify([null, "3", "phoenix", "heartbeat", {}]));
    assert.deepEqual((await ws.next((m) => m[1] === "3"))[4], { status: "ok", response: {} });
    ws.close();

    // Protocol 1.0.0 speaks objects.
    const v1 = await rawSocket(server, { vsn: "1.0.0" });
    v1.send(JSON.stringify({ topic: "phoenix", event: "heartbeat", payload: {}, ref: "1" }));
    assert.deepEqual(await v1.next((m) => m.ref === "1"), { join_ref: null, ref: "1", topic: "phoenix", event: "phx_reply", payload: { status: "ok", response: {} } });
    v1.close();

    await assert.rejects(rawSocket(server, { apikey: null }), /HTTP 401/);
    await assert.rejects(rawSocket(server, { apikey: "wrong" }), /HTTP 401/);
    await assert.rejects(rawSocket(server, { origin: "http://evil.example" }), /HTTP 403/);
    assert.ok(await rawSocket(server, { origin: "orvel://app" }).then((w) => { w.close(); return true; }));
  });

  test("test controls: presence listing, and joins that time out or are refused", async () => {
    const page = alice.supabase.channel("room-presence:DEMO", CHANNEL_OPTIONS);
    await subscribe(page);
    await page.track(record("listed", "L", "u"));
    const listing = await waitFor("the listing", async () => {
      const all = await testControl(server, "/presence");
      const demo = all.find((c) => c.topic === "room-presence:DEMO" && c.private);
      return demo && Object.values(demo.presences).flatMap((p) => p.metas).some((m) => m.user_id === "listed") && demo;
    });
    assert.ok(listing.members >= 1);
    await alice.supabase.removeChannel(page);

    await testControl(server, "/realtime/fail-join", { topic: "room-presence:DEMO", mode: "no-reply" });
    const silent = alice.supabase.channel("room-presence:DEMO", CHANNEL_OPTIONS);
    assert.equal((await subscribe(silent, 1000)).status, "TIMED_OUT");
    await alice.supabase.removeChannel(silent);

    await testControl(server, "/realtime/fail-join", { topic: "room-presence:DEMO", mode: "error", reason: "nope" });
    const refused = alice.supabase.channel("room-presence:DEMO", CHANNEL_OPTIONS);
    const r = await subscribe(refused);
    assert.equal(r.status, "CHANNEL_ERROR");
    assert.equal(r.err.message, "nope");
    await alice.supabase.removeChannel(refused);
  });
});
