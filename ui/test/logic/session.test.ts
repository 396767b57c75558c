// The session holder with a fake authentication client, and the storage adapter with a fake
// bridge.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { kvStorage } from '../../src/service/storage.ts';
import { canSendCode, canVerifyCode, SessionHolder, type AuthClient, type AuthSession } from '../../src/state/session.ts';
import { FakeBridge, recordConsole, settle } from './fakes.ts';

const NOW_MS = 1_800_000_000_500; // half a second past a whole second

function session(expiresIn: number, email = 'ann@example.org', token = 'tok'): AuthSession {
  return { access_token: token, expires_at: Math.floor(NOW_MS / 1000) + expiresIn, user: { id: 'U1', email } };
}

class FakeAuth implements AuthClient {
  stored: AuthSession | null = null;
  refreshAnswer: { session: AuthSession | null; error: { message: string } | null } = {
    session: null,
    error: { message: 'Auth session missing!' },
  };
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
  async signOut() {
    this.stored = null;
    this.handler?.('SIGNED_OUT', null);
    return { error: null };
  }
}

function holder(auth: FakeAuth, me: () => Promise<{ displayName?: string | null }> = async () => ({ displayName: 'Ann' })) {
  let profileLoads = 0;
  const h = new SessionHolder(
    auth,
    () => {
      profileLoads += 1;
      return me();
    },
    () => NOW_MS,
  );
  return { h, profileLoads: () => profileLoads };
}

test('start-up: a session valid for more than 30 s is used as it is; 30 s or less is refreshed first', async (t) => {
  const cases: Array<[number, number]> = [
    [31, 0],
    [30, 1],
    [29, 1],
    [-100, 1],
  ];
  for (const [expiresIn, refreshes] of cases) {
    const lines = recordConsole(t);
    const auth = new FakeAuth();
    auth.stored = session(expiresIn, 'ann@example.org', 'stored');
    auth.refreshAnswer = { session: session(3600, 'ann@example.org', 'fresh'), error: null };
    const { h, profileLoads } = holder(auth);
    await h.start();
    await settle();
    assert.equal(auth.refreshes, refreshes, `expires in ${expiresIn} s`);
    const s = h.state.get();
    assert.equal(s.state, 'signedIn');
    assert.equal(s.accessToken, refreshes ? 'fresh' : 'stored');
    assert.equal(s.email, 'ann@example.org');
    assert.equal(s.displayName, 'Ann');
    assert.equal(profileLoads(), 1);
    assert.equal(lines.some((l) => l.args[0] === '[OrvelStream] startup refresh succeeded'), refreshes === 1);
    h.dispose();
  }
});

test('start-up with nothing stored: one refresh, then signed out, the refresh error logged', async (t) => {
  const lines = recordConsole(t);
  const auth = new FakeAuth();
  const { h, profileLoads } = holder(auth);
  assert.equal(h.state.get().state, 'loading');
  await h.start();
  assert.equal(auth.refreshes, 1);
  assert.deepEqual(h.state.get(), { state: 'signedOut', accessToken: null, email: null, displayName: null, lastError: null });
  assert.equal(profileLoads(), 0);
  assert.ok(lines.some((l) => l.args[0] === '[OrvelStream] startup refresh failed: Auth session missing!'));
  h.dispose();
  assert.equal(auth.unsubscribed, true);
});

test('answers arriving after the page is torn down are ignored', async (t) => {
  recordConsole(t);
  const auth = new FakeAuth();
  auth.stored = session(3600);
  const { h } = holder(auth);
  const started = h.start();
  h.dispose();
  await started;
  assert.equal(h.state.get().state, 'loading');
});

test('authentication events: logged, and the state follows the table', async (t) => {
  const lines = recordConsole(t);
  const auth = new FakeAuth();
  const { h, profileLoads } = holder(auth, async () => ({}));
  await h.start();
  const fire = async (event: string, s: AuthSession | null) => {
    auth.handler!(event, s);
    await settle();
  };

  await fire('SIGNED_IN', session(3600, 'bob@example.org', 't1'));
  assert.deepEqual([h.state.get().state, h.state.get().accessToken, h.state.get().email], ['signedIn', 't1', 'bob@example.org']);
  assert.ok(lines.some((l) => l.args[0] === '[OrvelStream] auth event=SIGNED_IN email=bob@example.org'));
  assert.equal(profileLoads(), 1);
  assert.equal(h.state.get().displayName, null, 'no display name in the answer');

  await fire('TOKEN_REFRESHED', session(3600, 'bob@example.org', 't2'));
  assert.equal(h.state.get().accessToken, 't2');
  assert.equal(profileLoads(), 1, 'no profile load on a token refresh');

  await fire('USER_UPDATED', session(3600, 'bob@example.org', 't2'));
  await fire('INITIAL_SESSION', session(3600, 'bob@example.org', 't2'));
  assert.equal(profileLoads(), 3);

  await fire('INITIAL_SESSION', null);
  assert.equal(h.state.get().state, 'signedOut');
  assert.ok(lines.some((l) => l.args[0] === '[OrvelStream] auth event=INITIAL_SESSION email=(nil)'));

  await fire('SIGNED_IN', session(3600));
  await fire('USER_DELETED', null);
  assert.deepEqual([h.state.get().state, h.state.get().accessToken, h.state.get().displayName], ['signedOut', null, null]);

  await fire('PASSWORD_RECOVERY', session(3600));
  assert.equal(h.state.get().state, 'signedOut', 'other events only log');
  h.dispose();
});

test('SIGNED_OUT tries a refresh first: a stored refresh token undoes a passing sign-out', async (t) => {
  const lines = recordConsole(t);
  const auth = new FakeAuth();
  auth.stored = session(3600);
  const { h } = holder(auth);
  await h.start();
  await settle();
  assert.equal(h.state.get().displayName, 'Ann');

  auth.refreshAnswer = { session: session(3600, 'ann@example.org', 'again'), error: null };
  auth.handler!('SIGNED_OUT', null);
  assert.equal(h.state.get().displayName, null, 'display name cleared at once');
  await settle();
  assert.deepEqual([h.state.get().state, h.state.get().accessToken], ['signedIn', 'again']);

  // An explicit sign-out: the stored session is gone, so the refresh fails.
  auth.refreshAnswer = { session: null, error: { message: 'Invalid Refresh Token: Already Used' } };
  await h.signOut();
  await settle();
  assert.deepEqual([h.state.get().state, h.state.get().accessToken, h.state.get().email], ['signedOut', null, null]);
  assert.ok(lines.some((l) => l.args[0] === '[OrvelStream] refresh failed: Invalid Refresh Token: Already Used'));
  h.dispose();
});

test('a failing profile load is logged and leaves the display name as it was', async (t) => {
  const lines = recordConsole(t);
  const auth = new FakeAuth();
  auth.stored = session(3600);
  let fail = false;
  const { h } = holder(auth, async () => {
    if (fail) throw new Error('/users/me 502: bad gateway');
    return { displayName: 'Ann' };
  });
  await h.start();
  fail = true;
  auth.handler!('USER_UPDATED', session(3600));
  await settle();
  assert.equal(h.state.get().displayName, 'Ann');
  assert.equal(h.state.get().state, 'signedIn');
  assert.ok(lines.some((l) => l.level === 'warn' && l.args[0] === '[OrvelStream] /users/me fetch failed'));
  h.dispose();
});

test('send and verify: the client is asked as required; failures become lastError, success clears it', async (t) => {
  recordConsole(t);
  const auth = new FakeAuth();
  const { h } = holder(auth);
  await h.start();
  auth.otpError = 'Email rate limit exceeded';
  assert.equal(await h.sendCode('a@b.co'), false);
  assert.equal(h.state.get().lastError, 'Email rate limit exceeded');
  auth.otpError = null;
  assert.equal(await h.sendCode('a@b.co'), true);
  assert.equal(h.state.get().lastError, null);
  assert.deepEqual(auth.otpRequests.at(-1), { email: 'a@b.co', options: { shouldCreateUser: true } });
  auth.otpError = 'Token has expired or is invalid';
  assert.equal(await h.verifyCode('a@b.co', '123456'), false);
  assert.equal(h.state.get().lastError, 'Token has expired or is invalid');
  assert.deepEqual(auth.verifications.at(-1), { email: 'a@b.co', token: '123456', type: 'email' });
  h.dispose();
});

test('enabling rules of the sign-in view', () => {
  const send: Array<[string, boolean, boolean]> = [
    ['a@b.c', false, true],
    ['ab.c', false, false],
    ['a@bc', false, false],
    ['', false, false],
    ['a@b.c', true, false],
  ];
  for (const [email, busy, want] of send) assert.equal(canSendCode(email, busy), want, `${email} busy=${busy}`);
  const verify: Array<[string, boolean, boolean]> = [
    ['12345', false, false],
    ['123456', false, true],
    ['abcdefgh', false, true],
    ['123456', true, false],
  ];
  for (const [code, busy, want] of verify) assert.equal(canVerifyCode(code, busy), want, `${code} busy=${busy}`);
});

test('storage adapter: values pass through; failures are logged as required', async (t) => {
  const lines = recordConsole(t);
  const bridge = new FakeBridge();
  const store = kvStorage(bridge);
  bridge.answer('kv_get', (a) => (a.key === 'k' ? 'v' : null));
  assert.equal(await store.getItem('k'), 'v');
  assert.equal(await store.getItem('other'), null);
  await store.setItem('k', 'v2');
  await store.removeItem('k');
  assert.deepEqual(bridge.calls.slice(2), [
    { name: 'kv_set', args: { key: 'k', value: 'v2' } },
    { name: 'kv_remove', args: { key: 'k' } },
  ]);

  bridge.fail('kv_get', 'disk on fire').fail('kv_set', 'disk full').fail('kv_remove', 'read-only');
  assert.equal(await store.getItem('sb-x-auth-token'), null, 'a failed read counts as nothing stored');
  await assert.rejects(store.setItem('sb-x-auth-token', '{}'), { message: 'disk full' });
  await store.removeItem('sb-x-auth-token'); // reported as done
  assert.deepEqual(
    lines.map((l) => [l.level, l.args[0], l.args[1]]),
    [
      ['warn', '[OrvelStream] kv_get(sb-x-auth-token) failed:', 'disk on fire'],
      ['error', '[OrvelStream] kv_set(sb-x-auth-token) failed — Supabase may sign out on next launch:', 'disk full'],
      ['warn', '[OrvelStream] kv_remove(sb-x-auth-token) failed:', 'read-only'],
    ],
  );
});
