// The Orvel API under /functions/v1/api, the origin policy, the test controls and bad input.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import net from "node:net";
import http from "node:http";
import crypto from "node:crypto";
import { startServer, signIn, api, testControl, DEV_ANON_KEY } from "./helpers.js";
import { makeLiveInputs } from "../lib/live_inputs.js";

describe("API", () => {
  let server;
  let alice;
  before(async () => {
    server = await startServer();
    alice = await signIn(server, "alice@example.com");
  });
  after(async () => { await server?.stop(); });
  const token = () => alice.session.access_token;

  test("GET /users/me: a new member is in the demo room; the room can change, also to none", async () => {
    const me = await api(server, "/functions/v1/api/users/me", { token: token() });
    assert.equal(me.status, 200);
    assert.deepEqual(me.json, { id: alice.user.id, email: "alice@example.com", displayName: "alice", currentRoom: "DEMO" });

    await testControl(server, "/users/current-room", { email: "alice@example.com", room: null });
    const none = await api(server, "/functions/v1/api/users/me", { token: token() });
    assert.equal(none.json.currentRoom, null);
    await testControl(server, "/users/display-name", { email: "alice@example.com", displayName: null });
    assert.equal((await api(server, "/functions/v1/api/users/me", { token: token() })).json.displayName, null);

    await testControl(server, "/users/current-room", { email: "alice@example.com", room: "DEMO" });
    await testControl(server, "/users/display-name", { email: "alice@example.com", displayName: "Alice A." });
    const back = await api(server, "/functions/v1/api/users/me", { token: token() });
    assert.deepEqual([back.json.currentRoom, back.json.displayName], ["DEMO", "Alice A."]);
  });

  test("GET /rooms/{code}: the seeded room's details; codes are percent-decoded; unknown and foreign private rooms are 404", async () => {
    const demo = await api(server, "/functions/v1/api/rooms/DEMO", { token: token() });
    assert.equal(demo.status, 200);
    assert.deepEqual(demo.json, {
      roomCode: "DEMO",
      roomName: "Demo room",
      activeUsers: 0,
      maxUsers: 10,
      isPublic: true,
      host: { displayName: "Orvel Demo Host" },
      description: demo.json.description,
    });
    assert.equal(typeof demo.json.description, "string");

    await testControl(server, "/rooms", { code: "a/b c", name: "", isPublic: false, members: ["alice@example.com"] });
    const odd = await api(server, `/functions/v1/api/rooms/${encodeURIComponent("a/b c")}`, { token: token() });
    assert.equal(odd.status, 200);
    assert.deepEqual([odd.json.roomCode, odd.json.roomName, odd.json.isPublic, odd.json.maxUsers, odd.json.host], ["a/b c", "", false, null, {}]);
    assert.ok(!("description" in odd.json));

    await testControl(server, "/rooms", { code: "SECRET", name: "Secret", isPublic: false });
    for (const code of ["NOPE", "SECRET", "a/b%20c"]) {
      const r = await api(server, `/functions/v1/api/rooms/${code}`, { token: token() });
      assert.equal(r.status, 404, code);
      assert.match(r.json.error, /not found/i);
    }
  });

  test("POST /streams/start: a new live input per call, with a name or without", async () => {
    const named = await api(server, "/functions/v1/api/streams/start", { token: token(), method: "POST", body: { name: "Alice's screen" } });
    const unnamed = await api(server, "/functions/v1/api/streams/start", { token: token(), method: "POST", body: {} });
    for (const r of [named, unnamed]) {
      assert.equal(r.status, 200);
      assert.deepEqual(Object.keys(r.json).sort(), ["uid", "whep_url", "whip_url"]);
      assert.match(r.json.uid, /^[0-9a-f]{32}$/);
      assert.equal(r.json.whep_url, `${server.url}/whep/${r.json.uid}`);
      assert.match(r.json.whip_url, new RegExp(`^${server.url}/whip/[A-Za-z0-9_-]{43}$`));
      assert.ok(!r.json.whip_url.includes(r.json.uid), "the publishing address is not derived from the public id");
    }
    assert.notEqual(named.json.uid, unnamed.json.uid);
    assert.notEqual(named.json.whip_url, unnamed.json.whip_url);
    const inputs = await testControl(server, "/live-inputs");
    const mine = inputs.find((i) => i.uid === named.json.uid);
    assert.deepEqual([mine.name, mine.owner, mine.roomCode, mine.live], ["Alice's screen", "alice@example.com", "DEMO", false]);
    // The console shows the viewer page, never the publishing address.
    const line = server.lines.find((l) => l.includes(named.json.uid));
    assert.match(line, /watch it at http:\/\/127\.0\.0\.1:\d+\/watch\//);
    assert.ok(!server.lines.join("\n").includes(named.json.whip_url.split("/whip/")[1]));
  });

  test("refusals: missing, invalid, anonymous and foreign tokens; missing key; bad bodies; unknown paths and methods", async () => {
    const cases = [
      ["no bearer", "/functions/v1/api/users/me", {}, 401, /Missing authorization header/],
      ["garbage bearer", "/functions/v1/api/users/me", { token: "abc.def.ghi" }, 401, /Invalid JWT/],
      ["anonymous key as bearer", "/functions/v1/api/users/me", { token: DEV_ANON_KEY }, 401, /Sign-in required/],
      ["tampered token", "/functions/v1/api/users/me", { token: token().slice(0, -2) + (token().endsWith("AA") ? "BB" : "AA") }, 401, /Invalid JWT/],
      ["no apikey", "/functions/v1/api/users/me", { token: token(), apikey: null }, 401, /No API key/],
      ["malformed JSON", "/functions/v1/api/streams/start", { token: token(), method: "POST", body: "{name:" }, 400, /Malformed JSON/],
      ["array body", "/functions/v1/api/streams/start", { token: token(), method: "POST", body: "[]" }, 400, /JSON object/],
      ["name not text", "/functions/v1/api/streams/start", { token: token(), method: "POST", body: { name: 5 } }, 400, /name must be a string/],
      ["oversized body", "/functions/v1/api/streams/start", { token: token(), method: "POST", body: JSON.stringify({ name: "x".repeat(70 * 1024) }) }, 413, /too large/],
      ["unknown API path", "/functions/v1/api/nothing", { token: token() }, 404, /Not found/],
      ["unknown function", "/functions/v1/other", { token: token() }, 404, /not found/],
      ["unknown path", "/nothing/here", {}, 404, /Not found/],
      ["wrong method", "/functions/v1/api/users/me", { token: token(), method: "DELETE" }, 405, /Use GET/],
      ["malformed percent-encoding", "/functions/v1/api/rooms/%E0%A4%A", { token: token() }, 400, /Malformed room code/],
    ];
    for (const [name, p, opts, status, re] of cases) {
      const r = await api(server, p, opts);
      assert.equal(r.status, status, name);
      assert.match(r.text, re, name);
      assert.ok(r.text.length < 200, `${name}: short body`);
    }
    // Still serving, and nothing stored was damaged.
    assert.equal((await api(server, "/functions/v1/api/users/me", { token: token() })).status, 200);
    JSON.parse(fs.readFileSync(path.join(server.dataDir, "devservice.json"), "utf8"));
  });

  test("a user's live inputs are bounded: a new one pushes out that user's own oldest, never someone else's", async () => {
    const bob = await signIn(server, "bob@example.com");
    const start = (who, name) => api(server, "/functions/v1/api/streams/start", { token: who.session.access_token, method: "POST", body: { name } });
    const bobs = (await start(bob, "Bob's")).json;
    // More than the whole service keeps: none of them may push out Bob's.
    const made = [];
    for (let i = 0; i < 505; i++) {
      const r = await start(alice, `Alice ${i}`);
      assert.equal(r.status, 200);
      made.push(r.json.uid);
    }
    const listed = await testControl(server, "/live-inputs");
    assert.ok(listed.some((i) => i.uid === bobs.uid), "Bob's input is still there");
    assert.deepEqual(listed.filter((i) => i.owner === "alice@example.com").map((i) => i.uid), made.slice(-10), "Alice keeps her newest ten");
    assert.equal((await fetch(`${server.url}/watch/${made[0]}/status`)).status, 404);
    assert.equal((await fetch(`${server.url}/watch/${bobs.uid}/status`)).status, 200);
  });

  test("a live input is never pushed out: the user's oldest idle one goes, and with all ten live the next is refused", () => {
    // Live means a publisher is connected (the media relay sets it); marked by hand here.
    const inputs = makeLiveInputs({ publicUrl: "http://127.0.0.1:1" });
    const owner = { id: "u1", email: "u1@example.com" };
    const first = Array.from({ length: 10 }, (_, i) => inputs.create({ owner, name: `${i}`, roomCode: "DEMO" }));
    first[0].publisher = {};
    const eleventh = inputs.create({ owner, name: "10", roomCode: "DEMO" });
    assert.deepEqual(inputs.all().map((i) => i.name), ["0", "2", "3", "4", "5", "6", "7", "8", "9", "10"]);
    for (const i of inputs.all()) i.publisher = {};
    assert.throws(() => inputs.create({ owner, name: "11", roomCode: "DEMO" }), (e) => {
      assert.equal(e.status, 429);
      assert.equal(e.body.error, "You already stream to 10 live inputs, the most one user may have; stop one first");
      return true;
    });
    assert.equal(inputs.all().length, 10);
    assert.ok(inputs.byUid(eleventh.uid));
    // Someone else is not held up by it.
    assert.ok(inputs.create({ owner: { id: "u2", email: "u2@example.com" }, name: "other", roomCode: "DEMO" }));
  });

  test("the service's own bound: the oldest idle input goes, and with every one live the next is refused", () => {
    const inputs = makeLiveInputs({ publicUrl: "http://127.0.0.1:1", maxInputs: 3 });
    const made = ["a", "b", "c"].map((id) => inputs.create({ owner: { id, email: `${id}@example.com` }, name: id, roomCode: null }));
    made[0].publisher = {};
    inputs.create({ owner: { id: "d", email: "d@example.com" }, name: "d", roomCode: null });
    assert.deepEqual(inputs.all().map((i) => i.name), ["a", "c", "d"], "the oldest idle one went, not the live one");
    for (const i of inputs.all()) i.publisher = {};
    assert.throws(() => inputs.create({ owner: { id: "e", email: "e@example.com" }, name: "e", roomCode: null }), (e) => {
      assert.equal(e.status, 429);
      assert.equal(e.body.error, "The service streams to 3 live inputs, the most it takes; try again later");
      return true;
    });
    assert.deepEqual(inputs.all().map((i) => i.name), ["a", "c", "d"], "no live input was pushed out");
    inputs.all()[1].publisher = null;  // one ends
    assert.ok(inputs.create({ owner: { id: "e", email: "e@example.com" }, name: "e", roomCode: null }));
  });

  test("garbage on the wire gets an error answer and the stand-in keeps serving", async () => {
    const { port } = new URL(server.url);
    const answer = await new Promise((resolve, reject) => {
      const s = net.connect(Number(port), "127.0.0.1", () => s.write("THIS IS NOT HTTP\r\n\r\n"));
      let got = "";
      s.on("data", (d) => { got += d; });
      s.on("end", () => resolve(got));
      s.on("error", reject);
      setTimeout(() => { s.destroy(); resolve(got); }, 3000).unref();
    });
    assert.match(answer, /^HTTP\/1\.1 400/);
    assert.equal((await api(server, "/functions/v1/api/users/me", { token: token() })).status, 200);
  });

  test("an injected failure answers the next call of that endpoint only", async () => {
    await testControl(server, "/fail", { method: "GET", path: "/functions/v1/api/users/me", status: 503, body: "maintenance" });
    const failed = await api(server, "/functions/v1/api/users/me", { token: token() });
    assert.deepEqual([failed.status, failed.text], [503, "maintenance"]);
    assert.equal((await api(server, "/functions/v1/api/users/me", { token: token() })).status, 200);

    await testControl(server, "/fail", { path: "/auth/v1/otp", status: 429, body: { code: "over_email_send_rate_limit", message: "slow down" }, times: 2 });
    for (let i = 0; i < 2; i++) {
      const { error } = await alice.supabase.auth.signInWithOtp({ email: "alice@example.com" });
      assert.equal(error.status, 429);
      assert.equal(error.message, "slow down");
    }
    // (Alice asked for a code when she signed in: another within the minute needs the reset.)
    await testControl(server, "/sign-in-limits?email=alice@example.com", undefined, "DELETE");
    assert.equal((await alice.supabase.auth.signInWithOtp({ email: "alice@example.com" })).error, null);
  });
});

describe("origins", () => {
  let server;
  const extra = "http://127.0.0.1:1";
  before(async () => { server = await startServer({ args: ["--allow-origin", extra] }); });
  after(async () => { await server?.stop(); });

  async function preflight(origin, pathname = "/functions/v1/api/users/me") {
    return fetch(`${server.url}${pathname}`, {
      method: "OPTIONS",
      headers: { Origin: origin, "Access-Control-Request-Method": "GET", "Access-Control-Request-Headers": "authorization, apikey, x-client-info" },
    });
  }

  test("the program's page, the stand-in's own pages and --allow-origin origins may call; others are refused", async () => {
    const { port } = new URL(server.url);
    for (const origin of ["orvel://app", server.url, `http://localhost:${port}`, extra]) {
      const r = await preflight(origin);
      assert.equal(r.status, 204, origin);
      assert.equal(r.headers.get("access-control-allow-origin"), origin);
      assert.match(r.headers.get("access-control-allow-headers"), /authorization, apikey, x-client-info/);
      const get = await fetch(`${server.url}/auth/v1/.well-known/jwks.json`, { headers: { Origin: origin, apikey: DEV_ANON_KEY } });
      assert.equal(get.status, 200);
      assert.equal(get.headers.get("access-control-allow-origin"), origin);
      assert.match(get.headers.get("access-control-expose-headers"), /X-Supabase-Api-Version/);
    }
    for (const origin of ["http://evil.example", "null", "orvel://other", "http://127.0.0.1:2"]) {
      const r = await preflight(origin);
      assert.equal(r.status, 403, origin);
      assert.equal(r.headers.get("access-control-allow-origin"), null);
      const get = await fetch(`${server.url}/auth/v1/.well-known/jwks.json`, { headers: { Origin: origin, apikey: DEV_ANON_KEY } });
      assert.equal(get.status, 403, origin);
    }
  });

  test("without --test the test controls do not exist", async () => {
    const plain = await startServer({ test: false });
    try {
      const r = await fetch(`${plain.url}/__test/live-inputs`);
      assert.equal(r.status, 404);
      assert.ok(!plain.lines.some((l) => l.startsWith("test controls")));
    } finally {
      await plain.stop();
    }
  });
});

test("the development key is a public 208-character anonymous JWT and the program's default key", () => {
  const parts = DEV_ANON_KEY.split(".");
  assert.deepEqual(parts.map((p) => p.length), [36, 127, 43]);
  assert.equal(DEV_ANON_KEY.length, 208);
  assert.deepEqual(JSON.parse(Buffer.from(parts[0], "base64url")), { alg: "HS256", typ: "JWT" });
  assert.equal(JSON.parse(Buffer.from(parts[1], "base64url")).role, "anon");
  const cmake = fs.readFileSync(path.join(import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname), "..", "..", "CMakeLists.txt"), "utf8");
  assert.match(cmake, new RegExp(`set\\(ORVEL_DEV_ANON_KEY "${DEV_ANON_KEY.replace(/[.-]/g, "\\$&")}"\\)`));
  assert.match(cmake, /set\(ORVEL_SERVICE_ANON_KEY "\$\{ORVEL_DEV_ANON_KEY\}" CACHE STRING/);
});

// A request with the given Host header: GET `pathname`, or a websocket upgrade of it.
function withHost(server, host, pathname, { upgrade = false } = {}) {
  const { port } = new URL(server.url);
  const headers = { Host: host, apikey: DEV_ANON_KEY };
  if (upgrade) {
    Object.assign(headers, { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": crypto.randomBytes(16).toString("base64") });
  }
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path: pathname, headers, agent: false }, (res) => {
      let body = "";
      res.on("data", (d) => { body += d; });
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("upgrade", (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, body: "" });
    });
    req.on("error", reject);
    req.end();
  });
}

describe("host names", () => {
  // What a page elsewhere reaches through DNS rebinding: the codes, the sign-in, realtime.
  async function check(server, host, allowed) {
    const calls = [
      ["test controls", () => withHost(server, host, "/__test/codes?email=alice@example.com"), 200],
      ["sign-in", () => withHost(server, host, "/auth/v1/.well-known/jwks.json"), 200],
      ["viewer page", () => withHost(server, host, `/watch/${"0".repeat(32)}`), 200],
      ["realtime", () => withHost(server, host, `/realtime/v1/websocket?vsn=2.0.0&apikey=${DEV_ANON_KEY}`, { upgrade: true }), 101],
    ];
    for (const [what, call, ok] of calls) {
      const r = await call();
      if (allowed) {
        assert.equal(r.status, ok, `${what} with Host ${JSON.stringify(host)}`);
      } else {
        assert.equal(r.status, 403, `${what} with Host ${JSON.stringify(host)}`);
        assert.match(r.body, /Host \\?".*\\?" is not an address of this stand-in; use http:\/\/\S+ \(or start it with --host NAME or --public-url URL\)/, what);
        assert.ok(!/\d{6}/.test(r.body), "no code in the refusal");
      }
    }
  }

  test("only the stand-in's own addresses are answered: loopback names and its port", async () => {
    const server = await startServer();
    try {
      await signIn(server, "alice@example.com");
      const { port } = new URL(server.url);
      const other = port === "1" ? "2" : "1";
      const cases = [
        [`127.0.0.1:${port}`, true],
        [`localhost:${port}`, true],
        [`LocalHost:${port}`, true],
        [`localhost.:${port}`, true],
        [`[::1]:${port}`, true],
        [`evil.example:${port}`, false],
        [`127.0.0.1.nip.io:${port}`, false],
        [`localhost.evil.example:${port}`, false],
        [`127.0.0.1:${other}`, false],
        ["localhost", false],
        ["evil.example", false],
        [`user@127.0.0.1:${port}`, false],
      ];
      for (const [host, allowed] of cases) await check(server, host, allowed);
    } finally {
      await server.stop();
    }
  });

  test("the --host addresses and the --public-url address are the stand-in's own too", async () => {
    const server = await startServer({ args: ["--host", "127.0.0.1", "--host", "127.0.0.2", "--public-url", "http://devbox.test:8080"] });
    try {
      await signIn(server, "alice@example.com");
      const { port } = new URL(server.url);
      const cases = [
        [`127.0.0.1:${port}`, true],
        [`127.0.0.2:${port}`, true],
        ["devbox.test:8080", true],
        ["DEVBOX.test:8080", true],
        [`devbox.test:${port}`, false],
        [`127.0.0.3:${port}`, false],
      ];
      for (const [host, allowed] of cases) await check(server, host, allowed);
    } finally {
      await server.stop();
    }
  });
});
