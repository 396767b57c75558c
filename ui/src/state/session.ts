// The page-wide sign-in state: decided once at start from the stored session, then driven by the
// authentication client's events. Sign-in is by e-mail one-time code.
import { errorMessage } from '../bridge.ts';
import type { MeResponse } from '../service/api.ts';
import { Observable } from './holder.ts';

export type AuthState = 'loading' | 'signedIn' | 'signedOut';

export interface AuthSession {
  access_token: string;
  expires_at?: number;
  user?: { id?: string; email?: string | null } | null;
}

interface AuthErrorLike {
  message: string;
}

/** The part of the authentication client the session holder uses. */
export interface AuthClient {
  getSession(): Promise<{ data: { session: AuthSession | null }; error?: AuthErrorLike | null }>;
  refreshSession(): Promise<{ data: { session: AuthSession | null }; error: AuthErrorLike | null }>;
  onAuthStateChange(cb: (event: string, session: AuthSession | null) => void): {
    data: { subscription: { unsubscribe(): void } };
  };
  signInWithOtp(args: { email: string; options: { shouldCreateUser: boolean } }): Promise<{ error: AuthErrorLike | null }>;
  verifyOtp(args: { email: string; token: string; type: 'email' }): Promise<{ error: AuthErrorLike | null }>;
  signOut(): Promise<{ error: AuthErrorLike | null }>;
}

export interface SessionState {
  state: AuthState;
  accessToken: string | null;
  email: string | null;
  displayName: string | null;
  lastError: string | null;
}

/** A session whose expiry lies more than this many seconds ahead is used without a refresh. */
export const STARTUP_MIN_VALIDITY_S = 30;

export function sessionIsFreshEnough(session: AuthSession, nowMs: number): boolean {
  const now = Math.floor(nowMs / 1000);
  return typeof session.expires_at === 'number' && session.expires_at - now > STARTUP_MIN_VALIDITY_S;
}

export class SessionHolder {
  readonly state = new Observable<SessionState>({
    state: 'loading',
    accessToken: null,
    email: null,
    displayName: null,
    lastError: null,
  });
  private disposed = false;
  private unsubscribe: (() => void) | null = null;

  constructor(
    private readonly auth: AuthClient,
    private readonly getMe: () => Promise<MeResponse>,
    private readonly now: () => number = () => Date.now(),
  ) {}

  /** Subscribes to the client's events and makes the start-up decision. */
  start(): Promise<void> {
    const { data } = this.auth.onAuthStateChange((event, session) => this.onAuthEvent(event, session));
    this.unsubscribe = () => data.subscription.unsubscribe();
    return this.decideAtStartup();
  }

  /** Ends the event subscription; answers that arrive later are ignored. */
  dispose(): void {
    this.disposed = true;
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  private async decideAtStartup(): Promise<void> {
    const { data } = await this.auth.getSession();
    if (this.disposed) return;
    const stored = data.session;
    if (stored && sessionIsFreshEnough(stored, this.now())) {
      this.hold(stored);
      await this.loadProfile();
      return;
    }
    const refreshed = await this.auth.refreshSession();
    if (this.disposed) return;
    if (refreshed.data.session) {
      console.log('[OrvelStream] startup refresh succeeded');
      this.hold(refreshed.data.session);
      await this.loadProfile();
      return;
    }
    if (refreshed.error) console.log('[OrvelStream] startup refresh failed: ' + refreshed.error.message);
    this.hold(null);
  }

  private onAuthEvent(event: string, session: AuthSession | null): void {
    console.log('[OrvelStream] auth event=' + event + ' email=' + (session?.user?.email ?? '(nil)'));
    if (this.disposed) return;
    switch (event) {
      case 'INITIAL_SESSION':
      case 'SIGNED_IN':
      case 'TOKEN_REFRESHED':
      case 'USER_UPDATED':
        this.hold(session);
        if (session && event !== 'TOKEN_REFRESHED') void this.loadProfile();
        break;
      case 'SIGNED_OUT':
        this.state.update({ displayName: null });
        // A sign-out caused by a passing failure of the client is undone while the stored
        // refresh token still works.
        void this.recoverAfterSignOut();
        break;
      case 'USER_DELETED':
        this.state.update({ displayName: null });
        this.hold(null);
        break;
      default:
        break;
    }
  }

  private async recoverAfterSignOut(): Promise<void> {
    const refreshed = await this.auth.refreshSession();
    if (this.disposed) return;
    if (refreshed.data.session) {
      this.hold(refreshed.data.session);
      return;
    }
    this.hold(null);
    if (refreshed.error) console.log('[OrvelStream] refresh failed: ' + refreshed.error.message);
  }

  private hold(session: AuthSession | null): void {
    this.state.update({
      state: session ? 'signedIn' : 'signedOut',
      accessToken: session?.access_token ?? null,
      email: session?.user?.email ?? null,
    });
  }

  private async loadProfile(): Promise<void> {
    try {
      const me = await this.getMe();
      if (this.disposed) return;
      this.state.update({ displayName: me.displayName ?? null });
    } catch (e) {
      console.warn('[OrvelStream] /users/me fetch failed', e);
    }
  }

  /** Requests a code for `email`; true when the request succeeded. */
  async sendCode(email: string): Promise<boolean> {
    this.state.update({ lastError: null });
    try {
      const { error } = await this.auth.signInWithOtp({ email, options: { shouldCreateUser: true } });
      if (error) {
        this.state.update({ lastError: error.message });
        return false;
      }
      return true;
    } catch (e) {
      this.state.update({ lastError: errorMessage(e) });
      return false;
    }
  }

  /** Verifies `code` for `email`; success shows up as the "SIGNED_IN" event. */
  async verifyCode(email: string, code: string): Promise<boolean> {
    this.state.update({ lastError: null });
    try {
      const { error } = await this.auth.verifyOtp({ email, token: code, type: 'email' });
      if (error) {
        this.state.update({ lastError: error.message });
        return false;
      }
      return true;
    } catch (e) {
      this.state.update({ lastError: errorMessage(e) });
      return false;
    }
  }

  /** The resulting "SIGNED_OUT" event does the rest. */
  async signOut(): Promise<void> {
    try {
      await this.auth.signOut();
    } catch (e) {
      console.warn('[OrvelStream] sign out failed', e);
    }
  }
}

/** The sign-in view's enabling rules. */
export function canSendCode(email: string, busy: boolean): boolean {
  return !busy && email.includes('@') && email.includes('.');
}

export function canVerifyCode(code: string, busy: boolean): boolean {
  return !busy && code.length >= 6;
}
