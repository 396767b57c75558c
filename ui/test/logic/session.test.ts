// The session holder with a fake authentication client, and the storage adapter with a fake
// bridge.
import assert from "node:assert/strict";
import { test } from "node:test";
import { kvStorage } from "../../src/service/storage.ts";
import { Observable } from "../../src/state/observable.ts";
import {
  SERVICE_RETRY_DELAYS_MS,
  SessionHolder,
  SIGN_OUT_WAIT_MS,
  type AuthClient,
  type AuthErrorLike,
  type AuthSession,
  type SessionEnvironment,
} from "../../src/state/session.ts";
import { canSendCode, canVerifyCode, codeDigits } from "../../src/state/sign-in.ts";
import { deferred, FakeBridge, FakeTimers, recordConsole, settle } from "./fakes.ts";

const NOW_MS = 1_800_000_000_500; // half a second past a whole second

function session(expiresIn: number, email = "ann@example.org", token = "tok"): AuthSession {
  return { access_token: token, expires_at: Math.floor(NOW_MS / 1000) + expiresIn, user: { id: "U1", email } };
}

/** What the client reports when the service cannot be reached (its own class of error). */
const UNREACHABLE: AuthErrorLike = { name: "AuthRetryableFetchError", message: "Failed to fetch", status: 0 };
const REFUSED: AuthErrorLike = { name: "AuthApiError", message: "Invalid Refresh Token: Refresh Token Not Found", status: 400 };

class FakeAuth implements AuthClient {
  stored: AuthSession | null = null;
  refreshAnswer: { session: AuthSession | null; error: AuthErrorLike | null } = {
    session: null,
    error: { message: "Auth session missing!" },
  };
  /** Set to answer sign-outs (global ones; a local one always forgets). */
  signOutAnswer: (() => Promise<{ error: AuthErrorLike | null }>) | null = null;
  signOuts: unknown[] = [];
  refreshes = 0;
  handler: ((event: string, s: AuthSession | null) => void) | null = null;
  unsubscribed = false;
  otpError: string | null = null;
  otpRequests: unknown[] = [];
  verifications: unknown[] = [];
  async getSession() {
    return { data: { session: this.stored }, error: null };
  }
  async refreshSession() {
    this.refreshes += 1;
    return { data: { session: this.refreshAnswer.session }, error: this.refreshAnswer.error };
  }
  onAuthStateChange(cb: (event: string, s: AuthSession | null) => void) {
    this.handler = cb;
    return { data: { subscription: { unsubscribe: () => (this.unsubscribed = true) } } };
  }
  async signInWithOtp(args: unknown) {
    this.otpRequests.push(args);
    return { error: this.otpError ? { message: this.otpError } : null };
  }
  async verifyOtp(args: unknown) {
    this.verifications.push(args);
    return { error: this.otpError ? { message: this.otpError } : null };
  }
  async signOut(options?: { scope: "global" | "local" }) {
    this.signOuts.push(options ?? null);
    if (options?.scope !== "local" && this.signOutAnswer) {
      const answer = await this.signOutAnswer();
      if (answer.error) return answer;
    }
    this.stored = null;
    this.handler?.("SIGNED_OUT", null);
    return { error: null };
  }
}

function holder(
  auth: FakeAuth,
  me: () => Promise<{ displayName?: string | null }> = async () => ({ displayName: "Ann" }),
  env: SessionEnvironment = {},
) {
  let profileLoads = 0;
  const h = new SessionHolder(
    auth,
    () => {
      profileLoads += 1;
      return me();
    },
    { now: () => NOW_MS, ...env },
  );
  return { h, profileLoads: () => profileLoads };
}

test("start-up: a session valid for more than 30 s is used as it is; 30 s or less is refreshed first", async (t) => {
  const cases: Array<[number, number]> = [
    [31, 0],
    [30, 1],
    [29, 1],
    [-100, 1],
  ];
  for (const [expiresIn, refreshes] of cases) {
    const lines = recordConsole(t);
    const auth = new FakeAuth();
    auth.stored = session(expiresIn, "ann@example.org", "stored");
    auth.refreshAnswer = { session: session(3600, "ann@example.org", "fresh"), error: null };
    const { h, profileLoads } = holder(auth);
    await h.start();
    await settle();
    assert.equal(auth.refreshes, refreshes, `expires in ${expiresIn} s`);
    const s = h.state.get();
    assert.equal(s.state, "signedIn");
    assert.equal(s.accessToken, refreshes ? "fresh" : "stored");
    assert.equal(s.email, "ann@example.org");
    assert.equal(s.displayName, "Ann");
    assert.equal(profileLoads(), 1);
    assert.equal(lines.some((l) => l.args[0] === "[OrvelStream] startup refresh succeeded"), refreshes === 1);
    h.dispose();
  }
});

test("start-up with nothing stored: one refresh, then signed out, the refresh error logged", async (t) => {
  const lines = recordConsole(t);
  const auth = new FakeAuth();
  const { h, profileLoads } = holder(auth);
  assert.equal(h.state.get().state, "loading");
  await h.start();
  assert.equal(auth.refreshes, 1);
  assert.deepEqual(h.state.get(), {
    state: "signedOut",
    accessToken: null,
    email: null,
    userId: null,
    displayName: null,
    lastError: null,
    serviceUnreachable: false,
  });
  assert.equal(profileLoads(), 0);
  assert.ok(lines.some((l) => l.args[0] === "[OrvelStream] startup refresh failed: Auth session missing!"));
  h.dispose();
  assert.equal(auth.unsubscribed, true);
});

test("answers arriving after the page is torn down are ignored", async (t) => {
  recordConsole(t);
  const auth = new FakeAuth();
  auth.stored = session(3600);
  const { h } = holder(auth);
  const started = h.start();
  h.dispose();
  await started;
  assert.equal(h.state.get().state, "loading");
});

test("authentication events: logged, and the state follows the table", async (t) => {
  const lines = recordConsole(t);
  const auth = new FakeAuth();
  const { h, profileLoads } = holder(auth, async () => ({}));
  await h.start();
  const fire = async (event: string, s: AuthSession | null) => {
    auth.handler!(event, s);
    await settle();
  };

  await fire("SIGNED_IN", session(3600, "bob@example.org", "t1"));
  assert.deepEqual([h.state.get().state, h.state.get().accessToken, h.state.get().email], ["signedIn", "t1", "bob@example.org"]);
  assert.ok(lines.some((l) => l.args[0] === "[OrvelStream] auth event=SIGNED_IN email=bob@example.org"));
  assert.equal(profileLoads(), 1);
  assert.equal(h.state.get().displayName, null, "no display name in the answer");

  await fire("TOKEN_REFRESHED", session(3600, "bob@example.org", "t2"));
  assert.equal(h.state.get().accessToken, "t2");
  assert.equal(profileLoads(), 1, "no profile load on a token refresh");

  await fire("USER_UPDATED", session(3600, "bob@example.org", "t2"));
  await fire("INITIAL_SESSION", session(3600, "bob@example.org", "t2"));
  assert.equal(profileLoads(), 3);

  await fire("INITIAL_SESSION", null);
  assert.equal(h.state.get().state, "signedOut");
  assert.ok(lines.some((l) => l.args[0] === "[OrvelStream] auth event=INITIAL_SESSION email=(nil)"));

  await fire("SIGNED_IN", session(3600));
  await fire("USER_DELETED", null);
  assert.deepEqual([h.state.get().state, h.state.get().accessToken, h.state.get().displayName], ["signedOut", null, null]);

  await fire("PASSWORD_RECOVERY", session(3600));
  assert.equal(h.state.get().state, "signedOut", "other events only log");
  h.dispose();
});

test("SIGNED_OUT tries a refresh first: a stored refresh token undoes a passing sign-out", async (t) => {
  const lines = recordConsole(t);
  const auth = new FakeAuth();
  auth.stored = session(3600);
  const { h } = holder(auth);
  await h.start();
  await settle();
  assert.equal(h.state.get().displayName, "Ann");

  auth.refreshAnswer = { session: session(3600, "ann@example.org", "again"), error: null };
  auth.handler!("SIGNED_OUT", null);
  assert.equal(h.state.get().displayName, null, "display name cleared at once");
  await settle();
  assert.deepEqual([h.state.get().state, h.state.get().accessToken], ["signedIn", "again"]);

  // An explicit sign-out: the stored session is gone, so the refresh fails.
  auth.refreshAnswer = { session: null, error: { message: "Invalid Refresh Token: Already Used" } };
  await h.signOut();
  await settle();
  assert.deepEqual([h.state.get().state, h.state.get().accessToken, h.state.get().email], ["signedOut", null, null]);
  assert.ok(lines.some((l) => l.args[0] === "[OrvelStream] refresh failed: Invalid Refresh Token: Already Used"));
  h.dispose();
});

test("a failing profile load is logged and leaves the display name as it was", async (t) => {
  const lines = recordConsole(t);
  const auth = new FakeAuth();
  auth.stored = session(3600);
  let fail = false;
  const { h } = holder(auth, async () => {
    if (fail) throw new Error("/users/me 502: bad gateway");
    return { displayName: "Ann" };
  });
  await h.start();
  fail = true;
  auth.handler!("USER_UPDATED", session(3600));
  await settle();
  assert.equal(h.state.get().displayName, "Ann");
  assert.equal(h.state.get().state, "signedIn");
  assert.ok(lines.some((l) => l.level === "warn" && l.args[0] === "[OrvelStream] /users/me fetch failed"));
  h.dispose();
});

test("send and verify: the client is asked as required; failures become lastError, success clears it", async (t) => {
  recordConsole(t);
  const auth = new FakeAuth();
  const { h } = holder(auth);
  await h.start();
  auth.otpError = "Email rate limit exceeded";
  assert.equal(await h.sendCode("a@b.co"), false);
  assert.equal(h.state.get().lastError, "Email rate limit exceeded");
  auth.otpError = null;
  assert.equal(await h.sendCode("a@b.co"), true);
  assert.equal(h.state.get().lastError, null);
  assert.deepEqual(auth.otpRequests.at(-1), { email: "a@b.co", options: { shouldCreateUser: true } });
  auth.otpError = "Token has expired or is invalid";
  assert.equal(await h.verifyCode("a@b.co", "123456"), false);
  assert.equal(h.state.get().lastError, "Token has expired or is invalid");
  assert.deepEqual(auth.verifications.at(-1), { email: "a@b.co", token: "123456", type: "email" });
  h.dispose();
});

test("enabling rules of the sign-in view", () => {
  const send: Array<[string, boolean, boolean]> = [
    ["a@b.c", false, true],
    ["ab.c", false, false],
    ["a@bc", false, false],
    ["", false, false],
    ["a@b.c", true, false],
  ];
  for (const [email, busy, want] of send) assert.equal(canSendCode(email, busy), want, `${email} busy=${busy}`);
  // What is typed or pasted into the code field, the code it gives, and whether Verify is enabled.
  const verify: Array<[string, string, boolean, boolean]> = [
    ["12345", "12345", false, false],
    ["123456", "123456", false, true],
    [" 786716 ", "786716", false, true],
    ["767 306", "767306", false, true],
    ["709-099", "709099", false, true],
    ["\uFF17\uFF10\uFF19\uFF10\uFF19\uFF19", "709099", false, true], // full-width digits
    ["７６７\u3000３０６", "767306", false, true], // with an ideographic space
    ["Your code: 12345678", "12345678", false, true], // no upper limit
    ["abcdefgh", "", false, false],
    ["12a45", "1245", false, false],
    ["123456", "123456", true, false],
  ];
  for (const [typed, code, busy, want] of verify) {
    assert.equal(codeDigits(typed), code, JSON.stringify(typed));
    assert.equal(canVerifyCode(codeDigits(typed), busy), want, `${JSON.stringify(typed)} busy=${busy}`);
  }
});

test("storage adapter: values pass through; failures are logged as required", async (t) => {
  const lines = recordConsole(t);
  const bridge = new FakeBridge();
  const store = kvStorage(bridge);
  bridge.answer("kv_get", (a) => (a.key === "k" ? "v" : null));
  assert.equal(await store.getItem("k"), "v");
  assert.equal(await store.getItem("other"), null);
  await store.setItem("k", "v2");
  await store.removeItem("k");
  assert.deepEqual(bridge.calls.slice(2), [
    { name: "kv_set", args: { key: "k", value: "v2" } },
    { name: "kv_remove", args: { key: "k" } },
  ]);

  bridge.fail("kv_get", "disk on fire").fail("kv_set", "disk full").fail("kv_remove", "read-only");
  assert.equal(await store.getItem("sb-x-auth-token"), null, "a failed read counts as nothing stored");
  await assert.rejects(store.setItem("sb-x-auth-token", "{}"), { message: "disk full" });
  await store.removeItem("sb-x-auth-token"); // reported as done
  assert.deepEqual(
    lines.map((l) => [l.level, l.args[0], l.args[1]]),
    [
      ["warn", "[OrvelStream] kv_get(sb-x-auth-token) failed:", "disk on fire"],
      ["error", "[OrvelStream] kv_set(sb-x-auth-token) failed — Supabase may sign out on next launch:", "disk full"],
      ["warn", "[OrvelStream] kv_remove(sb-x-auth-token) failed:", "read-only"],
    ],
  );
});

// ---- the service out of reach ----

/** A session stored more than an hour ago: its access token has expired. */
const OLD = () => session(-3600, "ann@example.org", "old");

function outage(t: { after(fn: () => void): void }, env: Partial<SessionEnvironment> = {}) {
  const lines = recordConsole(t);
  const clock = new FakeTimers().install(t);
  const auth = new FakeAuth();
  auth.stored = OLD();
  auth.refreshAnswer = { session: null, error: UNREACHABLE };
  const focus = new Set<() => void>();
  const windowFocus = (cb: () => void) => {
    focus.add(cb);
    return () => focus.delete(cb);
  };
  const { h, profileLoads } = holder(auth, undefined, { windowFocus, ...env });
  const focusWindow = () => {
    for (const cb of Array.from(focus)) cb();
  };
  return { lines, clock, auth, h, profileLoads, focusWindow, focusListeners: () => focus.size };
}

test("start-up, the service out of reach: the session is kept and the loading screen says so; only a refusal signs out", async (t) => {
  // How the refresh retried after the first failure ends, and where that leaves the page.
  const cases: Array<{ name: string; answers: Array<{ session: AuthSession | null; error: AuthErrorLike | null }>; want: "signedIn" | "signedOut" }> = [
    { name: "the service answers the second retry", answers: [{ session: null, error: UNREACHABLE }, { session: session(3600, "ann@example.org", "new"), error: null }], want: "signedIn" },
    { name: "the service comes back and refuses the token", answers: [{ session: null, error: REFUSED }], want: "signedOut" },
    { name: "a gateway answers 503 first", answers: [{ session: null, error: { name: "AuthRetryableFetchError", message: "Service Unavailable", status: 503 } }, { session: session(3600, "ann@example.org", "new"), error: null }], want: "signedIn" },
  ];
  for (const c of cases) {
    const o = outage(t);
    await o.h.start();
    // The client reports no initial session for a stored one it could not renew: not a sign-out.
    o.auth.handler!("INITIAL_SESSION", null);
    await settle();
    assert.equal(o.h.state.get().state, "loading", c.name);
    assert.equal(o.h.state.get().serviceUnreachable, true, c.name);
    assert.ok(o.lines.some((l) => l.args[0] === "[OrvelStream] startup refresh failed: Failed to fetch"), c.name);
    assert.equal(o.auth.refreshes, 1);

    for (const answer of c.answers) {
      o.auth.refreshAnswer = answer;
      o.clock.tick(SERVICE_RETRY_DELAYS_MS[o.auth.refreshes - 1]);
      await settle();
    }
    assert.equal(o.auth.refreshes, 1 + c.answers.length, c.name);
    const s = o.h.state.get();
    assert.equal(s.state, c.want, c.name);
    assert.equal(s.serviceUnreachable, false, c.name);
    assert.equal(s.accessToken, c.want === "signedIn" ? "new" : null, c.name);
    assert.equal(o.profileLoads(), c.want === "signedIn" ? 1 : 0, c.name);
    assert.equal(o.clock.pending(), 0, c.name + ": no retry left waiting");
    assert.equal(o.focusListeners(), 0, c.name + ": no focus listener left");
    o.h.dispose();
  }
});

test("waiting for the service: retries back off, then only the window focus tries again", async (t) => {
  const o = outage(t);
  await o.h.start();
  let at = 0;
  const times: number[] = [];
  for (const delay of SERVICE_RETRY_DELAYS_MS) {
    o.clock.tick(delay - 1);
    await settle();
    assert.equal(o.auth.refreshes, 1 + times.length, "not before " + delay + " ms");
    o.clock.tick(1);
    await settle();
    at += delay;
    times.push(at);
  }
  assert.equal(o.auth.refreshes, 1 + SERVICE_RETRY_DELAYS_MS.length);
  o.clock.tick(3_600_000);
  await settle();
  assert.equal(o.auth.refreshes, 1 + SERVICE_RETRY_DELAYS_MS.length, "no timer after the last retry");
  assert.equal(o.h.state.get().state, "loading");

  o.focusWindow();
  await settle();
  assert.equal(o.auth.refreshes, 2 + SERVICE_RETRY_DELAYS_MS.length, "a focus tries again");
  o.auth.refreshAnswer = { session: session(3600, "ann@example.org", "new"), error: null };
  o.focusWindow();
  await settle();
  assert.equal(o.h.state.get().state, "signedIn");
  assert.ok(o.lines.some((l) => l.args[0] === "[OrvelStream] refresh succeeded once the service answered"));
  o.focusWindow();
  await settle();
  assert.equal(o.auth.refreshes, 3 + SERVICE_RETRY_DELAYS_MS.length, "signed in: focus no longer refreshes");
  o.h.dispose();
});

test("waiting for the service: the client's own refresh that succeeds ends the wait and loads the profile", async (t) => {
  const o = outage(t);
  await o.h.start();
  o.auth.handler!("TOKEN_REFRESHED", session(3600, "ann@example.org", "by-client"));
  await settle();
  assert.equal(o.h.state.get().state, "signedIn");
  assert.equal(o.h.state.get().accessToken, "by-client");
  assert.equal(o.profileLoads(), 1);
  assert.equal(o.clock.pending(), 0);
  o.h.dispose();
});

test("the loading note follows the service's answers while the start-up decision is pending", async (t) => {
  recordConsole(t);
  const answering = new Observable<boolean | null>(null);
  const auth = new FakeAuth();
  auth.stored = OLD();
  const gate = deferred<{ data: { session: AuthSession | null }; error: AuthErrorLike | null }>();
  auth.refreshSession = async () => {
    auth.refreshes += 1;
    return gate.promise;
  };
  const { h } = holder(auth, undefined, { serviceAnswering: answering });
  const starting = h.start();
  await settle();
  assert.equal(h.state.get().serviceUnreachable, false);
  answering.set(false); // the client's first attempt found nobody
  assert.equal(h.state.get().serviceUnreachable, true);
  answering.set(true); // one of its retries got through
  assert.equal(h.state.get().serviceUnreachable, false);
  gate.resolve({ data: { session: session(3600) }, error: null });
  await starting;
  answering.set(false); // signed in: the loading note is over
  assert.equal(h.state.get().serviceUnreachable, false);
  h.dispose();
});

test("a session without its user keeps the user it had; a new sign-in takes the new one", async (t) => {
  recordConsole(t);
  const auth = new FakeAuth();
  auth.stored = session(3600, "ann@example.org");
  const { h } = holder(auth);
  await h.start();
  assert.deepEqual([h.state.get().userId, h.state.get().email], ["U1", "ann@example.org"]);
  auth.handler!("TOKEN_REFRESHED", { access_token: "t2", expires_at: 1 });
  assert.deepEqual([h.state.get().accessToken, h.state.get().userId, h.state.get().email], ["t2", "U1", "ann@example.org"]);
  auth.handler!("SIGNED_IN", { access_token: "t3", user: { id: "U2", email: "bo@example.org" } });
  assert.deepEqual([h.state.get().userId, h.state.get().email], ["U2", "bo@example.org"]);
  auth.handler!("USER_DELETED", null);
  assert.deepEqual([h.state.get().userId, h.state.get().email], [null, null]);
  h.dispose();
});

test("sign out: what must stop first stops first; the service told, its event does the rest", async (t) => {
  recordConsole(t);
  const auth = new FakeAuth();
  auth.stored = session(3600);
  const order: string[] = [];
  const forgot: string[] = [];
  const { h } = holder(auth, undefined, { forgetStoredSession: async () => void forgot.push("forgot") });
  await h.start();
  h.onBeforeSignOut(async () => {
    await settle();
    order.push("stream stopped");
  });
  auth.signOutAnswer = async () => {
    order.push("service told");
    return { error: null };
  };
  auth.refreshAnswer = { session: null, error: { message: "Auth session missing!" } };
  await h.signOut();
  await settle();
  assert.deepEqual(order, ["stream stopped", "service told"]);
  assert.equal(h.state.get().state, "signedOut");
  assert.deepEqual(forgot, [], "nothing to forget by hand");
  h.dispose();
});

test("sign out with the service out of reach: forgotten on this computer all the same, and logged", async (t) => {
  const cases: Array<{ name: string; answer: () => Promise<{ error: AuthErrorLike | null }>; wait: number }> = [
    { name: "refused connection", answer: async () => ({ error: UNREACHABLE }), wait: 0 },
    { name: "thrown", answer: async () => Promise.reject(new TypeError("Load failed")), wait: 0 },
    { name: "no answer at all", answer: () => new Promise(() => {}), wait: SIGN_OUT_WAIT_MS },
  ];
  for (const c of cases) {
    const lines = recordConsole(t);
    const clock = new FakeTimers().install(t);
    const auth = new FakeAuth();
    auth.stored = session(3600);
    const forgot: string[] = [];
    const { h } = holder(auth, undefined, { forgetStoredSession: async () => void forgot.push("forgot") });
    await h.start();
    await settle();
    auth.signOutAnswer = c.answer;
    const signingOut = h.signOut();
    await settle();
    if (c.wait) {
      assert.equal(h.state.get().state, "signedIn", c.name + ": waits for the service first");
      clock.tick(c.wait);
    }
    await signingOut;
    assert.equal(h.state.get().state, "signedOut", c.name);
    assert.equal(h.state.get().displayName, null, c.name);
    assert.deepEqual(forgot, ["forgot"], c.name);
    assert.ok(
      lines.some((l) => l.level === "warn" && l.args[0] === "[OrvelStream] sign out failed; the session is forgotten on this computer only:"),
      c.name,
    );
    assert.deepEqual(auth.signOuts.at(-1), { scope: "local" }, c.name + ": the client resets itself too");
    h.dispose();
  }
});
