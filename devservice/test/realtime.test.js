// Room presence through the real client's realtime channel against the stand-in.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createClient } from "@supabase/supabase-js";
import WebSocket from "ws";
import { startServer, signIn, api, testControl, sleep, DEV_ANON_KEY, waitFor } from "./helpers.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const CHANNEL_OPTIONS = { config: { private: true, broadcast: { self: false, ack: false } } };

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
/** @param {{ url: string }} server @param {{ apikey?: string | null, vsn?: string, origin?: string }} [options] */
async function rawSocket(server, { apikey = DEV_ANON_KEY, vsn = "2.0.0", origin } = {}) {
  const wsUrl = `${server.url.replace(/^http/, "ws")}/realtime/v1/websocket?vsn=${vsn}${apikey ? `&apikey=${apikey}` : ""}`;
  const ws = new WebSocket(wsUrl, origin ? { origin } : {});
  const inbox = [];
  ws.on("message", (d) => inbox.push(JSON.parse(d.toString())));
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
    ws.once("unexpected-response", (req, res) => {
      let body = "";
      res.on("data", (d) => { body += d; });
      res.on("end", () => reject(new Error(`HTTP ${res.statusCode}: ${body}`)));
    });
  });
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

  test("two members see each other's records, and the room counts them", async () => {
    const a = alice.supabase.channel("room-presence:DEMO", CHANNEL_OPTIONS).on("presence", { event: "sync" }, () => {});
    const b = bob.supabase.channel("room-presence:DEMO", CHANNEL_OPTIONS).on("presence", { event: "sync" }, () => {});
    assert.equal((await subscribe(a)).status, "SUBSCRIBED");
    assert.equal((await subscribe(b)).status, "SUBSCRIBED");
    const aliceRecord = record(alice.user.id, "Alice", "http://127.0.0.1:1/whep/x");
    const bobRecord = record(bob.user.id, "", "");
    assert.equal(await a.track(aliceRecord), "ok");
    assert.equal(await b.track(bobRecord), "ok");
    for (const ch of [a, b]) {
      await waitFor("both records", () => recordsOf(ch).length === 2);
      const byId = (x, y) => x.user_id.localeCompare(y.user_id);
      assert.deepEqual(recordsOf(ch).sort(byId), [aliceRecord, bobRecord].sort(byId));
    }
    const room = await api(server, "/functions/v1/api/rooms/DEMO", { token: alice.session.access_token });
    assert.equal(room.json.activeUsers, 2);

    // A heartbeat re-track replaces the record instead of adding one.
    const updated = { ...aliceRecord, isStreamPaused: true };
    await a.track(updated);
    await waitFor("the replaced record", () => recordsOf(b).some((r) => r.user_id === alice.user.id && r.isStreamPaused));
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

  test("a record is shown under its sender's id whatever user_id or key it claims; one record per user; records are small", async () => {
    const mallory = await signIn(server, "mallory@example.com");
    clients.push(mallory.supabase);
    const a = alice.supabase.channel("room-presence:DEMO", CHANNEL_OPTIONS).on("presence", { event: "sync" }, () => {});
    const b = bob.supabase.channel("room-presence:DEMO", CHANNEL_OPTIONS).on("presence", { event: "sync" }, () => {});
    const sockets = [];
    try {
      assert.equal((await subscribe(a)).status, "SUBSCRIBED");
      assert.equal((await subscribe(b)).status, "SUBSCRIBED");
      const aliceRecord = record(alice.user.id, "Alice", "http://127.0.0.1:1/whep/alice");
      assert.equal(await a.track(aliceRecord), "ok");

      // Mallory claims to be Alice: her id as the record's user_id and as the presence key.
      const join = (ws, ref) => ws.send(JSON.stringify([ref, ref, "realtime:room-presence:DEMO", "phx_join",
        { config: { private: true, presence: { key: alice.user.id, enabled: true } }, access_token: mallory.session.access_token }]));
      const track = (ws, ref, payload) => ws.send(JSON.stringify(["1", ref, "realtime:room-presence:DEMO", "presence", { type: "presence", event: "track", payload }]));
      const reply = async (ws, ref) => (await ws.next((m) => m[3] === "phx_reply" && m[1] === ref, `the reply to ${ref}`))[4];
      const first = await rawSocket(server);
      sockets.push(first);
      join(first, "1");
      assert.equal((await reply(first, "1")).status, "ok");
      const spoof = record(alice.user.id, "Alice", "http://evil.example/whep/x");
      track(first, "2", spoof);
      assert.equal((await reply(first, "2")).status, "ok");
      for (const ch of [a, b]) {
        await waitFor("both records", () => recordsOf(ch).length === 2);
        const byAddress = (x, y) => x.p2pStreamUrl.localeCompare(y.p2pStreamUrl);
        assert.deepEqual(recordsOf(ch).sort(byAddress), [{ ...spoof, user_id: mallory.user.id }, aliceRecord].sort(byAddress));
        assert.deepEqual(Object.keys(ch.presenceState()).sort(), [alice.user.id, mallory.user.id].sort());
        assert.deepEqual(ch.presenceState()[alice.user.id].map(({ presence_ref, ...r }) => r), [aliceRecord]);
      }
      assert.equal((await api(server, "/functions/v1/api/rooms/DEMO", { token: bob.session.access_token })).json.activeUsers, 2);

      // The same user on a second connection: the newer record replaces the older one.
      const second = await rawSocket(server);
      sockets.push(second);
      join(second, "1");
      assert.equal((await reply(second, "1")).status, "ok");
      track(second, "2", { displayName: "Mallory again" });
      assert.equal((await reply(second, "2")).status, "ok");
      await waitFor("mallory's newer record", () => recordsOf(b).some((r) => r.displayName === "Mallory again"));
      assert.deepEqual(recordsOf(b).filter((r) => r.user_id === mallory.user.id), [{ user_id: mallory.user.id, displayName: "Mallory again" }]);
      assert.equal(recordsOf(b).length, 2);
      // The older connection's untrack no longer removes anything of hers.
      first.send(JSON.stringify(["1", "3", "realtime:room-presence:DEMO", "presence", { type: "presence", event: "untrack", payload: {} }]));
      assert.equal((await reply(first, "3")).status, "ok");
      await sleep(200);
      assert.equal(recordsOf(b).length, 2);

      // Records are small: the page's record with a long address and name fits; 2 KiB more does not.
      const long = record(mallory.user.id, `${"m".repeat(64)}@${"e".repeat(185)}.com`, `http://127.0.0.1:54321/whep/${"0".repeat(32)}`);
      track(second, "4", long);
      assert.equal((await reply(second, "4")).status, "ok");
      track(second, "5", { ...long, displayName: "x".repeat(2048) });
      assert.deepEqual(await reply(second, "5"), { status: "error", response: { reason: "presence record larger than 2048 bytes" } });
      await waitFor("the long record", () => recordsOf(b).some((r) => r.displayName === long.displayName));
    } finally {
      for (const ws of sockets) ws.close();
      await alice.supabase.removeChannel(a);
      await bob.supabase.removeChannel(b);
    }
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
      env: { ...process.env, ORVEL_TEST_TOKEN: alice.session.access_token, ORVEL_TEST_RECORD: JSON.stringify(record(alice.user.id, "killed", "u")) },
      stdio: ["ignore", "pipe", "ignore"],
    });
    try {
      await waitFor("the child's record", () => recordsOf(watcher).some((r) => r.displayName === "killed"));
      child.kill("SIGKILL");
      await waitFor("the killed client's record gone", () => !recordsOf(watcher).some((r) => r.displayName === "killed"));
    } finally {
      child.kill("SIGKILL");
    }

    // A socket that stops sending (no heartbeats) is closed after --heartbeat-timeout (2 s here).
    const ws = await rawSocket(server);
    ws.send(JSON.stringify(["1", "1", "realtime:room-presence:DEMO", "phx_join", { config: { private: true, presence: { key: "" } }, access_token: alice.session.access_token }]));
    await ws.next((m) => m[3] === "phx_reply" && m[1] === "1", "the join reply");
    ws.send(JSON.stringify(["1", "2", "realtime:room-presence:DEMO", "presence", { type: "presence", event: "track", payload: record(alice.user.id, "silent", "u") }]));
    await waitFor("the silent socket's record", () => recordsOf(watcher).some((r) => r.displayName === "silent"));
    const closed = new Promise((resolve) => ws.once("close", resolve));
    await waitFor("the silent socket's record gone", () => !recordsOf(watcher).some((r) => r.displayName === "silent"), 6000);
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
    // Under the user's id, whatever key the join asked for.
    const diff = await ws.next((m) => m[3] === "presence_diff" && m[4].joins[alice.user.id], "its own presence diff");
    assert.deepEqual(Object.keys(diff[4].joins), [alice.user.id]);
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

  test("one connection holds at most 20 channels: the next join is refused with a clear reason until one is left", async () => {
    const ws = await rawSocket(server);
    const join = (ref, topic) => ws.send(JSON.stringify([ref, ref, `realtime:${topic}`, "phx_join", { config: {} }]));
    const reply = async (ref) => (await ws.next((m) => m[3] === "phx_reply" && m[1] === ref, `the reply to ${ref}`))[4];
    for (let i = 1; i <= 20; i++) join(`j${i}`, `lobby-${i}`);
    for (let i = 1; i <= 20; i++) assert.equal((await reply(`j${i}`)).status, "ok", `join ${i}`);
    join("j21", "lobby-21");
    assert.deepEqual(await reply("j21"), { status: "error", response: { reason: "Too many channels on this connection (at most 20); leave one first" } });
    join("again", "lobby-1"); // joining a channel it holds again replaces it
    assert.equal((await reply("again")).status, "ok");
    // (Presence belongs to signed-in users: this anonymous socket may not track.)
    ws.send(JSON.stringify(["again", "track", "realtime:lobby-1", "presence", { type: "presence", event: "track", payload: { user_id: "someone" } }]));
    assert.deepEqual(await reply("track"), { status: "error", response: { reason: "presence needs a signed-in user" } });
    ws.send(JSON.stringify(["j2", "leave", "realtime:lobby-2", "phx_leave", {}]));
    assert.equal((await reply("leave")).status, "ok");
    join("j22", "lobby-21");
    assert.equal((await reply("j22")).status, "ok");
    await server.waitForLine(/ realtime: refused join of lobby-21: 20 channels on one connection already$/, 5000);
    ws.close();
  });

  test("test controls: presence listing, and joins that time out or are refused", async () => {
    const page = alice.supabase.channel("room-presence:DEMO", CHANNEL_OPTIONS);
    await subscribe(page);
    await page.track(record(alice.user.id, "listed", "u"));
    const listing = await waitFor("the listing", async () => {
      const all = await testControl(server, "/presence");
      const demo = all.find((c) => c.topic === "room-presence:DEMO" && c.private);
      return demo && Object.values(demo.presences).flatMap((p) => p.metas).some((m) => m.displayName === "listed") && demo;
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

test("one address holds at most 50 realtime connections: the next is refused with 429 and a clear message", async () => {
  const server = await startServer();
  const open = [];
  try {
    for (let i = 0; i < 50; i++) open.push(await rawSocket(server));
    await assert.rejects(rawSocket(server), /^Error: HTTP 429: \{"message":"Too many realtime connections from this address \(at most 50\); close some first"\}$/);
    await server.waitForLine(/ realtime: refused a connection from 127\.0\.0\.1: it has 50 open already$/, 5000);
    // A closed one makes room.
    const closed = open.pop();
    await new Promise((resolve) => { closed.once("close", resolve); closed.close(); });
    open.push(await waitFor("room for a connection", () => rawSocket(server).catch(() => null)));
  } finally {
    for (const ws of open) ws.close();
    await server.stop();
  }
});
