// Sign-in through the real @supabase/supabase-js client against the stand-in.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startServer, signIn, client, memoryStorage, api, decodeJwt, sleep, tempDir, DEV_ANON_KEY } from "./helpers.js";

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

    // A new request replaces the previous code.
    since = server.lines.length;
    await supabase.auth.signInWithOtp({ email });
    const older = await server.codeFor(email, since);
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
