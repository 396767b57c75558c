// Sign-in through the real @supabase/supabase-js client against the stand-in.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import http from "node:http";
import { createClient } from "@supabase/supabase-js";
import { Store, StoreError } from "../lib/store.js";
import { startServer, signIn, client, memoryStorage, api, testControl, decodeJwt, sleep, tempDir, DEV_ANON_KEY } from "./helpers.js";

describe("one-time code sign-in", () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server?.stop(); });

  test("the printed code signs in; session, user and token claims are the hosted service's", async () => {
    const events = [];
    const supabase = client(server.url);
    supabase.auth.onAuthStateChange((event, session) => events.push([event, session?.user?.email ?? null]));
    const since = server.lines.length;
    const sent = await supabase.auth.signInWithOtp({ email: " Carol@Example.COM ", options: { shouldCreateUser: true } });
    assert.equal(sent.error, null);
    const codeLine = await server.waitForLine(/one-time code for carol@example\.com: \d{6}$/);
    const code = codeLine.slice(-6);
    assert.ok(server.lines.indexOf(codeLine) >= since);

    const { data, error } = await supabase.auth.verifyOtp({ email: "carol@example.com", token: code, type: "email" });
    assert.equal(error, null);
    const now = Math.floor(Date.now() / 1000);
    assert.equal(data.user.email, "carol@example.com");
    assert.match(data.user.id, /^[0-9a-f-]{36}$/);
    assert.ok(Math.abs(data.session.expires_at - (now + 3600)) <= 2, "one hour by default");
    const claims = decodeJwt(data.session.access_token);
    assert.equal(claims.sub, data.user.id);
    assert.equal(claims.email, "carol@example.com");
    assert.equal(claims.role, "authenticated");
    assert.equal(claims.exp, data.session.expires_at);
    assert.equal(JSON.parse(Buffer.from(data.session.access_token.split(".")[0], "base64url")).alg, "HS256");

    const stored = await supabase.auth.getSession();
    assert.equal(stored.data.session.access_token, data.session.access_token);
    const user = await supabase.auth.getUser();
    assert.equal(user.error, null);
    assert.equal(user.data.user.email, "carol@example.com");
    assert.ok(events.some(([e, email]) => e === "SIGNED_IN" && email === "carol@example.com"));
    // The session is kept under the client's default storage key for this host.
    assert.ok(supabase.auth.storage.map.has("sb-127-auth-token"));
  });

  test("wrong, reused and replaced codes are refused with the client's message", async () => {
    const supabase = client(server.url);
    const email = "wrong@example.com";
    let since = server.lines.length;
    await supabase.auth.signInWithOtp({ email });
    const first = await server.codeFor(email, since);
    const wrong = first === "000000" ? "111111" : "000000";

    const bad = await supabase.auth.verifyOtp({ email, token: wrong, type: "email" });
    assert.equal(bad.data.session, null);
    assert.equal(bad.error.message, "Token has expired or is invalid");
    assert.equal(bad.error.status, 403);
    assert.equal(bad.error.code, "otp_expired");

    // A wrong guess does not burn the right code; using it does.
    const good = await supabase.auth.verifyOtp({ email, token: first, type: "email" });
    assert.equal(good.error, null);
    const again = await supabase.auth.verifyOtp({ email, token: first, type: "email" });
    assert.equal(again.error.message, "Token has expired or is invalid");

    // A new request replaces the previous code. (Within a minute only after the test controls
    // forget the address's last request.)
    await testControl(server, `/sign-in-limits?email=${email}`, undefined, "DELETE");
    since = server.lines.length;
    await supabase.auth.signInWithOtp({ email });
    const older = await server.codeFor(email, since);
    await testControl(server, `/sign-in-limits?email=${email}`, undefined, "DELETE");
    since = server.lines.length;
    await supabase.auth.signInWithOtp({ email });
    const newer = await server.codeFor(email, since);
    if (older !== newer) {
      const stale = await supabase.auth.verifyOtp({ email, token: older, type: "email" });
      assert.equal(stale.error.code, "otp_expired");
    }
    assert.equal((await supabase.auth.verifyOtp({ email, token: newer, type: "email" })).error, null);
  });

  test("a code dies after five wrong guesses", async () => {
    const supabase = client(server.url);
    const email = "guesser@example.com";
    const since = server.lines.length;
    await supabase.auth.signInWithOtp({ email });
    const code = await server.codeFor(email, since);
    const wrong = code === "999999" ? "999998" : "999999";
    for (let i = 0; i < 5; i++) await supabase.auth.verifyOtp({ email, token: wrong, type: "email" });
    const late = await supabase.auth.verifyOtp({ email, token: code, type: "email" });
    assert.equal(late.error.code, "otp_expired");
  });

  test("requests that cannot be served get the client's error, not a session", async () => {
    const supabase = client(server.url);
    const invalid = await supabase.auth.signInWithOtp({ email: "not-an-address" });
    assert.equal(invalid.error.status, 400);
    assert.match(invalid.error.message, /invalid format/);

    const noSignup = await supabase.auth.signInWithOtp({ email: "stranger@example.com", options: { shouldCreateUser: false } });
    assert.equal(noSignup.error.status, 422);
    assert.equal(noSignup.error.code, "otp_disabled");

    const otherType = await supabase.auth.verifyOtp({ email: "carol@example.com", token: "123456", type: "recovery" });
    assert.equal(otherType.error.status, 400);
  });

  test("every call needs the anonymous key", async () => {
    const missing = await api(server, "/auth/v1/otp", { method: "POST", body: { email: "a@example.com" }, apikey: null });
    assert.equal(missing.status, 401);
    assert.equal(missing.json.message, "No API key found in request");

    const other = client(server.url, { key: DEV_ANON_KEY.slice(0, -1) + (DEV_ANON_KEY.endsWith("A") ? "B" : "A") });
    const refused = await other.auth.signInWithOtp({ email: "a@example.com" });
    assert.equal(refused.error.status, 401);
    assert.equal(refused.error.message, "Invalid API key");

    // The key also works as a query parameter, as the hosted gateway allows.
    const viaQuery = await api(server, `/auth/v1/.well-known/jwks.json?apikey=${DEV_ANON_KEY}`, { apikey: null });
    assert.equal(viaQuery.status, 200);
  });

  test("sign-out revokes the session: its refresh token and its access token stop working", async () => {
    const { supabase, session } = await signIn(server, "leaver@example.com");
    const events = [];
    supabase.auth.onAuthStateChange((event) => events.push(event));
    const { error } = await supabase.auth.signOut();
    assert.equal(error, null);
    assert.ok(events.includes("SIGNED_OUT"));
    assert.equal((await supabase.auth.getSession()).data.session, null);

    const fresh = client(server.url);
    const refreshed = await fresh.auth.refreshSession({ refresh_token: session.refresh_token });
    assert.equal(refreshed.data.session, null);
    assert.equal(refreshed.error.message, "Invalid Refresh Token: Refresh Token Not Found");

    const user = await fresh.auth.getUser(session.access_token);
    assert.equal(user.data.user, null);
    assert.ok(user.error);
  });
});

// Joins the room's presence channel with `token` through the real client; resolves with the
// subscription's outcome ({ status, err }) and leaves again.
async function joinWith(server, token) {
  const supabase = createClient(server.url, DEV_ANON_KEY, { accessToken: async () => token });
  await sleep(50); // the client takes the token in a later turn
  const channel = supabase.channel("room-presence:DEMO", { config: { private: true, broadcast: { self: false, ack: false } } });
  const outcome = await new Promise((resolve) => {
    channel.subscribe((status, err) => {
      if (["SUBSCRIBED", "CHANNEL_ERROR", "TIMED_OUT", "CLOSED"].includes(status)) resolve({ status, err });
    });
  });
  await supabase.removeAllChannels();
  return outcome;
}

describe("signed-out sessions", () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server?.stop(); });

  test("a signed-out session's unexpired access token gets 401 from the API and a refused join; other sessions go on", async () => {
    const email = "twice@example.com";
    const first = await signIn(server, email);
    await testControl(server, `/sign-in-limits?email=${email}`, undefined, "DELETE");
    const second = await signIn(server, email);
    const me = (s) => api(server, "/functions/v1/api/users/me", { token: s.session.access_token });
    assert.equal((await me(first)).status, 200);
    assert.equal((await joinWith(server, first.session.access_token)).status, "SUBSCRIBED");

    // The second device signs the others out: the first session's token is refused everywhere.
    assert.equal((await second.supabase.auth.signOut({ scope: "others" })).error, null);
    const refused = await me(first);
    assert.equal(refused.status, 401);
    assert.match(refused.json.message, /Session has ended/);
    const join = await joinWith(server, first.session.access_token);
    assert.equal(join.status, "CHANNEL_ERROR");
    assert.match(join.err.message, /Session has ended/);
    assert.equal((await api(server, "/functions/v1/api/streams/start", { token: first.session.access_token, method: "POST", body: {} })).status, 401);
    assert.equal((await me(second)).status, 200);
    assert.equal((await joinWith(server, second.session.access_token)).status, "SUBSCRIBED");

    // Its own sign-out ends the second one too.
    await second.supabase.auth.signOut();
    assert.equal((await me(second)).status, 401);
    assert.equal((await joinWith(server, second.session.access_token)).status, "CHANNEL_ERROR");
    assert.ok(Date.now() < second.session.expires_at * 1000, "the token itself had not expired");
  });
});

describe("sign-in limits", () => {
  // One step of a table: what it does, and the answer expected ([status, error code, message]).
  async function runSteps(server, steps) {
    const supabase = client(server.url);
    for (const [what, call, status, code = null, message = null] of steps) {
      const { error } = await call(supabase);
      assert.equal(error ? error.status : 200, status, what);
      if (code) assert.equal(error.code, code, what);
      if (message) assert.match(error.message, message, what);
    }
  }
  const request = (server, email) => async (supabase) => {
    const since = server.lines.length;
    const answer = await supabase.auth.signInWithOtp({ email });
    if (!answer.error) server.codes.set(email, await server.codeFor(email, since));
    return answer;
  };
  const guess = (email, code) => (supabase) => supabase.auth.verifyOtp({ email, token: code, type: "email" });
  const wrongFor = (server, email) => () => (server.codes.get(email) === "000000" ? "000001" : "000000");
  const wrong = (server, email) => (supabase) => guess(email, wrongFor(server, email)())(supabase);
  const right = (server, email) => (supabase) => guess(email, server.codes.get(email))(supabase);
  const WRONG = [403, "otp_expired", /^Token has expired or is invalid$/];

  test("wrong codes count per address across new codes: after ten, even the right code waits; others sign in", async () => {
    // Codes may be asked for again at once here, so one address can spend its guesses on several codes.
    const server = await startServer({ args: ["--code-request-interval", "0"] });
    server.codes = new Map();
    try {
      const v = "victim@example.com";
      const locked = [429, "over_request_rate_limit", /^Too many wrong codes for this address; try again in 15 minutes\.$/];
      await runSteps(server, [
        ["a code for the victim", request(server, v), 200],
        ...Array.from({ length: 5 }, (_, i) => [`wrong code ${i + 1}`, wrong(server, v), ...WRONG]),
        ["the right code after five wrong ones: that code is dead", right(server, v), ...WRONG],
        ["a second code", request(server, v), 200],
        ...Array.from({ length: 3 }, (_, i) => [`wrong code ${i + 6} (on the second code)`, wrong(server, v), ...WRONG]),
        ["a third code", request(server, v), 200],
        ...Array.from({ length: 2 }, (_, i) => [`wrong code ${i + 9} (on the third code)`, wrong(server, v), ...WRONG]),
        ["the third code's right code after ten wrong ones in all", right(server, v), ...locked],
        ["another new code", request(server, v), 200],
        ["its right code still waits", right(server, v), ...locked],
        ["a wrong one is not even checked", wrong(server, v), ...locked],
        ["another address asks for a code", request(server, "bystander@example.com"), 200],
        ["and signs in", right(server, "bystander@example.com"), 200],
      ]);
      await server.waitForLine(/ auth: too many wrong codes for victim@example\.com: its codes are not checked for 15 minutes$/, 5000);
      // The test controls forget it all.
      await testControl(server, `/sign-in-limits?email=${v}`, undefined, "DELETE");
      await runSteps(server, [["the right code once the limits are reset", right(server, v), 200]]);
    } finally {
      await server.stop();
    }
  });

  test("one code per address a minute: another is a 429 in the hosted service's shape that says when", async () => {
    const server = await startServer();
    server.codes = new Map();
    try {
      const a = "asker@example.com";
      await runSteps(server, [
        ["a code", request(server, a), 200],
        ["another code at once", request(server, a), 429, "over_email_send_rate_limit", /^For security purposes, you can only request this after ([1-5]?\d|60) seconds\.$/],
        ["the first code still signs in", right(server, a), 200],
        ["a code for another address", request(server, "other@example.com"), 200],
      ]);
      const raw = await api(server, "/auth/v1/otp", { method: "POST", body: { email: a }, headers: { "X-Supabase-Api-Version": "2024-01-01" } });
      assert.equal(raw.status, 429);
      assert.deepEqual(Object.keys(raw.json).sort(), ["code", "message"]);
      assert.ok(Number(raw.headers.get("retry-after")) > 0 && Number(raw.headers.get("retry-after")) <= 60, raw.headers.get("retry-after"));
      await server.waitForLine(/ auth: refused a code request for asker@example\.com: one per 60 s \(next in \d+ seconds\)$/, 5000);
      assert.equal(server.lines.filter((l) => l.includes(`one-time code for ${a}:`)).length, 1, "no second code was sent");
      // The test controls forget it.
      await testControl(server, `/sign-in-limits?email=${a}`, undefined, "DELETE");
      await runSteps(server, [["a code once the limits are reset", request(server, a), 200]]);
    } finally {
      await server.stop();
    }
  });

  // A POST to the stand-in from `localAddress` (any of 127/8 reaches it), in the hosted service's
  // newer error shape: { status, json }.
  function postFrom(server, localAddress, pathname, body) {
    const { port } = new URL(server.url);
    const text = typeof body === "string" ? body : JSON.stringify(body);
    return new Promise((resolve, reject) => {
      const req = http.request({
        host: "127.0.0.1", port: Number(port), path: pathname, method: "POST", localAddress,
        headers: { apikey: DEV_ANON_KEY, "Content-Type": "application/json", "X-Supabase-Api-Version": "2024-01-01", "Content-Length": Buffer.byteLength(text) },
      }, (res) => {
        let got = "";
        res.on("data", (d) => { got += d; });
        res.on("end", () => {
          let json = null;
          try { json = JSON.parse(got); } catch { /* not JSON */ }
          resolve({ status: res.statusCode, json });
        });
      });
      req.on("error", reject);
      req.end(text);
    });
  }

  test("malformed checks and checks of no pending code cost nothing: after sixty of them a user signs in", async () => {
    const server = await startServer();
    server.codes = new Map();
    try {
      const verify = (body) => postFrom(server, "127.0.0.1", "/auth/v1/verify", body);
      const malformed = ["{", { type: "email" }, { type: "sms", email: "a@example.com", token: "1" }, { type: "email", email: "no-at-sign", token: "1" }];
      for (let i = 0; i < 60; i++) {
        const r = await verify(malformed[i % malformed.length]);
        assert.equal(r.status, 400, `malformed check ${i + 1}`);
      }
      for (let i = 0; i < 60; i++) {
        const r = await verify({ type: "email", email: `nobody${i}@example.com`, token: "123456" });
        assert.equal(r.status, 403, `check ${i + 1} of an address with no code`);
      }
      const a = "asker@example.com";
      await runSteps(server, [
        ["the user asks for a code", request(server, a), 200],
        ["and signs in", right(server, a), 200],
      ]);
    } finally {
      await server.stop();
    }
  });

  test("thirty checks a minute from one client: the next is a 429 that says when; a user elsewhere signs in", async () => {
    const server = await startServer({ args: ["--code-request-interval", "0"] });
    server.codes = new Map();
    try {
      const from = "127.0.0.2";
      const ask = async (email) => {
        const since = server.lines.length;
        assert.equal((await postFrom(server, from, "/auth/v1/otp", { email })).status, 200);
        return server.codeFor(email, since);
      };
      const wrongGuess = (email, code) => postFrom(server, from, "/auth/v1/verify", { type: "email", email, token: code === "000000" ? "000001" : "000000" });
      // Five wrong codes each for six addresses (a code dies after five): thirty checks.
      for (let n = 0; n < 6; n++) {
        const email = `target${n}@example.com`;
        const code = await ask(email);
        for (let i = 0; i < 5; i++) assert.equal((await wrongGuess(email, code)).status, 403, `${email}, guess ${i + 1}`);
      }
      const code = await ask("target0@example.com");
      const refused = await wrongGuess("target0@example.com", code);
      assert.equal(refused.status, 429);
      assert.equal(refused.json.code, "over_request_rate_limit");
      assert.match(refused.json.message, /^Too many code verifications from this client; try again in \d+ seconds?\.$/);
      // Another client is not held up by it.
      const a = "asker@example.com";
      await runSteps(server, [
        ["a user on another address asks for a code", request(server, a), 200],
        ["and signs in", right(server, a), 200],
      ]);
      await testControl(server, "/sign-in-limits", undefined, "DELETE");
      const again = await ask("target1@example.com");
      assert.equal((await wrongGuess("target1@example.com", again)).status, 403, "checked again once the limits are reset");
    } finally {
      await server.stop();
    }
  });

  test("a user whose address was guessed at signs in once the window has passed", async () => {
    const server = await startServer({ args: ["--code-request-interval", "1", "--code-guess-window", "2"] });
    server.codes = new Map();
    try {
      const v = "guessed@example.com";
      const supabase = client(server.url);
      await request(server, v)(supabase);
      const firstWrong = Date.now();
      for (let i = 0; i < 5; i++) await wrong(server, v)(supabase);
      await sleep(1100);
      await request(server, v)(supabase);
      for (let i = 0; i < 5; i++) await wrong(server, v)(supabase);
      const lastWrong = Date.now();
      // (On a machine too slow to guess ten times within the window, the lock has passed already.)
      if (Date.now() - firstWrong < 1500) assert.equal((await right(server, v)(supabase)).error.status, 429);
      await sleep(Math.max(0, lastWrong + 2000 - Date.now()) + 200);
      await runSteps(server, [
        ["a new code after the window", request(server, v), 200],
        ["signs in", right(server, v), 200],
      ]);
    } finally {
      await server.stop();
    }
  });
});

describe("sessions over time", () => {
  test("short-lived tokens are refreshed by the client; a used refresh token is refused after the grace interval", async () => {
    const server = await startServer({ args: ["--jwt-expiry", "4", "--refresh-reuse-interval", "2"] });
    try {
      const { supabase, session: first } = await signIn(server, "refresher@example.com");
      assert.ok(first.expires_in <= 4);
      const events = [];
      supabase.auth.onAuthStateChange((event, s) => events.push([event, s?.access_token]));

      // Within its margin before expiry the client refreshes by itself when asked for the session
      // (access tokens issued within the same second are alike; refresh tokens never are).
      const { data } = await supabase.auth.getSession();
      const second = data.session;
      assert.notEqual(second.refresh_token, first.refresh_token);
      assert.ok(events.some(([e, t]) => e === "TOKEN_REFRESHED" && t === second.access_token));
      assert.equal((await supabase.auth.getUser()).data.user.email, "refresher@example.com");

      // The automatic refresh ticker does the same without being asked.
      const before = events.length;
      await supabase.auth.startAutoRefresh();
      const deadline = Date.now() + 5000;
      while (!events.slice(before).some(([e]) => e === "TOKEN_REFRESHED") && Date.now() < deadline) await sleep(50);
      await supabase.auth.stopAutoRefresh();
      assert.ok(events.slice(before).some(([e]) => e === "TOKEN_REFRESHED"), "the ticker refreshed");
      await supabase.auth.getSession();

      // Rotation: a token used twice at once (two tabs, a retry) gets the session's current token
      // within the grace interval…
      const used = (await supabase.auth.getSession()).data.session.refresh_token;
      const one = await client(server.url).auth.refreshSession({ refresh_token: used });
      const two = await client(server.url).auth.refreshSession({ refresh_token: used });
      assert.equal(one.error, null);
      assert.equal(two.error, null);
      assert.equal(two.data.session.refresh_token, one.data.session.refresh_token);

      // …but the same used token later means it leaked: refused, and the whole session ends.
      await sleep(2500);
      const replay = await client(server.url).auth.refreshSession({ refresh_token: used });
      assert.equal(replay.error.message, "Invalid Refresh Token: Already Used");
      const afterLeak = await client(server.url).auth.refreshSession({ refresh_token: one.data.session.refresh_token });
      assert.ok(afterLeak.error, "the session's other tokens are revoked too");

      // Access tokens expire on their own.
      const { session: fresh } = await signIn(server, "expiring@example.com");
      const early = await api(server, "/functions/v1/api/users/me", { token: fresh.access_token });
      if (Date.now() < fresh.expires_at * 1000 - 500) assert.equal(early.status, 200);
      await sleep(Math.max(0, fresh.expires_at * 1000 - Date.now() + 1100));
      const expired = await api(server, "/functions/v1/api/users/me", { token: fresh.access_token });
      assert.equal(expired.status, 401);
    } finally {
      await server.stop();
    }
  });

  test("a restarted stand-in keeps sessions: stored access and refresh tokens still work", async () => {
    const dataDir = tempDir();
    const storage = memoryStorage();
    let server = await startServer({ dataDir });
    let session;
    try {
      ({ session } = await signIn(server, "stayer@example.com", { storage }));
    } finally {
      await server.stop();
    }
    server = await startServer({ dataDir });
    try {
      assert.match(server.lines.join("\n"), /1 user, 1 room, 1 session/);
      const me = await api(server, "/functions/v1/api/users/me", { token: session.access_token });
      assert.equal(me.status, 200);
      // A client on the same storage (as the program after its own restart) refreshes.
      const supabase = client(server.url, { storage });
      const { data, error } = await supabase.auth.refreshSession();
      assert.equal(error, null);
      assert.equal(data.session.user.email, "stayer@example.com");
      assert.notEqual(data.session.refresh_token, session.refresh_token);
    } finally {
      await server.stop();
    }
  });

  test("the data file is private and a damaged one is left alone with a clear message", async () => {
    const dataDir = tempDir();
    const server = await startServer({ dataDir });
    await server.stop();
    const file = path.join(dataDir, "devservice.json");
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    assert.equal(fs.statSync(dataDir).mode & 0o777, 0o700);
    fs.writeFileSync(file, "{ half a file");
    await assert.rejects(startServer({ dataDir }), /not valid JSON.*left untouched/s);
    assert.equal(fs.readFileSync(file, "utf8"), "{ half a file");
  });
});

describe("the data folder", () => {
  test("a link planted at the temporary file's old name is never written through", async () => {
    const dataDir = tempDir();
    const target = path.join(tempDir("orvel-devservice-target-"), "precious");
    fs.writeFileSync(target, "precious\n");
    const server = await startServer({ dataDir });
    const planted = `devservice.json.tmp-${server.child.pid}`;
    try {
      // The name a temporary file used to get (the process id), taken by a link before the
      // next save: signing in saves a new user and a session.
      fs.symlinkSync(target, path.join(dataDir, planted));
      await signIn(server, "linked@example.com");
    } finally {
      await server.stop();
    }
    assert.equal(fs.readFileSync(target, "utf8"), "precious\n");
    const file = path.join(dataDir, "devservice.json");
    assert.ok(fs.lstatSync(file).isFile(), "the data file is a plain file, not the link");
    assert.match(fs.readFileSync(file, "utf8"), /linked@example\.com/);
    assert.deepEqual(fs.readdirSync(dataDir).sort(), ["devservice.json", planted], "no temporary file left behind");
  });

  test("the start is refused on a data folder or file that is not the user's own, saying which and how to fix it", async (t) => {
    const isRoot = process.getuid() === 0;
    const NOBODY = 65534;
    const cases = [
      ["a folder anyone may write to", (dir) => fs.chmodSync(dir, 0o777),
        /the data folder \S+ is writable by group and others \(mode 0777\).*"chmod 700 \S+"/],
      ["a folder its group may write to", (dir) => fs.chmodSync(dir, 0o770), /the data folder \S+ is writable by group \(mode 0770\)/],
      ["a shared folder with the sticky bit", (dir) => fs.chmodSync(dir, 0o1733), /the data folder \S+ is writable by group and others \(mode 0733\)/],
      ["someone else's folder", (dir) => fs.chownSync(dir, NOBODY, NOBODY),
        /the data folder \S+ belongs to user 65534, not to you \(user \d+\): start with a folder of your own \(--data DIR\)/, isRoot],
      ["a data file that is a link", (dir, file) => {
        const real = path.join(tempDir(), "elsewhere.json");
        fs.renameSync(file, real);
        fs.symlinkSync(real, file);
      }, /the data file \S+ is a symbolic link; .*put the file itself there/],
      ["a data file others may read", (dir, file) => fs.chmodSync(file, 0o644),
        /the data file \S+ is open to group or others \(mode 0644\) and holds the signing secret: make it private with "chmod 600 \S+"/],
      ["someone else's data file", (dir, file) => fs.chownSync(file, NOBODY, NOBODY), /the data file \S+ belongs to user 65534, not to you/, isRoot],
    ];
    for (const [name, spoil, message, runs = true] of cases) {
      if (!runs) {
        t.diagnostic(`${name}: skipped (changing owners needs root)`);
        continue;
      }
      const dataDir = tempDir();
      const file = path.join(dataDir, "devservice.json");
      Store.open(dataDir);
      spoil(dataDir, file);
      const before = fs.readFileSync(file, "utf8");
      assert.throws(() => Store.open(dataDir), (e) => e instanceof StoreError && message.test(e.message), name);
      assert.equal(fs.readFileSync(file, "utf8"), before, `${name}: the data is untouched`);
    }
    // The stand-in itself says so and ends before it listens.
    const shared = tempDir();
    fs.chmodSync(shared, 0o777);
    await assert.rejects(startServer({ dataDir: shared }),
      /stand-in exited \(2\) before listening: devservice: the data folder \S+ is writable by group and others \(mode 0777\)/);
    assert.deepEqual(fs.readdirSync(shared), [], "nothing was written there");
  });
});
