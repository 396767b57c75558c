// The page-wide sign-in state: decided once at start from the stored session, then driven by the
// authentication client's events. Sign-in is by e-mail one-time code.
//
// The stored session is only given up when the service refuses it. When the service cannot be
// reached the session is kept, the loading screen says so, and the refresh is tried again (a few
// times with growing pauses, and whenever the window gets the focus back) until the service
// answers. Signing out forgets the session on this computer even when the service cannot be told.
import { errorMessage } from "../bridge.ts";
import type { MeResponse } from "../service/api.ts";
import { Observable } from "./observable.ts";

export type AuthState = "loading" | "signedIn" | "signedOut";

export interface AuthSession {
  access_token: string;
  expires_at?: number;
  user?: { id?: string; email?: string | null } | null;
}

export interface AuthErrorLike {
  message: string;
  name?: string;
  status?: number;
}

/** The part of the authentication client the session holder uses. */
export interface AuthClient {
  getSession(): Promise<{ data: { session: AuthSession | null }; error?: AuthErrorLike | null }>;
  refreshSession(): Promise<{ data: { session: AuthSession | null }; error: AuthErrorLike | null }>;
  onAuthStateChange(cb: (event: string, session: AuthSession | null) => void): {
    data: { subscription: { unsubscribe(): void } };
  };
  signInWithOtp(args: { email: string; options: { shouldCreateUser: boolean } }): Promise<{ error: AuthErrorLike | null }>;
  verifyOtp(args: { email: string; token: string; type: "email" }): Promise<{ error: AuthErrorLike | null }>;
  signOut(options?: { scope: "global" | "local" }): Promise<{ error: AuthErrorLike | null }>;
}

export interface SessionState {
  state: AuthState;
  accessToken: string | null;
  email: string | null;
  /** The signed-in user's id; kept from an earlier session of the same sign-in when a newer one
   *  arrives without its user. */
  userId: string | null;
  displayName: string | null;
  lastError: string | null;
  /** While loading: the service did not answer, so the stored session waits for it. */
  serviceUnreachable: boolean;
}

/** What the holder needs from the page around it; each part is optional (tests leave them out). */
export interface SessionEnvironment {
  now?: () => number;
  /** Calls `onFocus` whenever the window gets the keyboard focus; returns the unsubscribe. */
  windowFocus?: (onFocus: () => void) => () => void;
  /** Whether the service answered the client's last request (null before any). */
  serviceAnswering?: Observable<boolean | null>;
  /** Removes the stored session from the program's store without asking the service. */
  forgetStoredSession?: () => Promise<void>;
}

/** The loading screen's line while the stored session waits for the service. */
export const SERVICE_UNREACHABLE_NOTE = "Can't reach the Orvel service — keeping you signed in and trying again…";

/** A session whose expiry lies more than this many seconds ahead is used without a refresh. */
export const STARTUP_MIN_VALIDITY_S = 30;

/** Pauses before the retries of a refresh that failed for want of the service. After these, only
 *  a window focus (or the client's own refresh timer) tries again. The client answers a retry of
 *  the same refresh token within a minute of its failure from memory, so the first ones are
 *  cheap. */
export const SERVICE_RETRY_DELAYS_MS = [15_000, 30_000, 60_000, 120_000, 240_000] as const;

/** How long a sign-out waits for the service before the session is forgotten on this computer
 *  alone. */
export const SIGN_OUT_WAIT_MS = 3_000;

export function sessionIsFreshEnough(session: AuthSession, nowMs: number): boolean {
  const now = Math.floor(nowMs / 1000);
  return typeof session.expires_at === "number" && session.expires_at - now > STARTUP_MIN_VALIDITY_S;
}

/** A failure to reach the service (the network, or a gateway answering in its place), as the
 *  client tells it apart from a refusal of the token. */
export function isUnreachable(error: AuthErrorLike | null | undefined): boolean {
  return !!error && error.name === "AuthRetryableFetchError";
}

export class SessionHolder {
  readonly state = new Observable<SessionState>({
    state: "loading",
    accessToken: null,
    email: null,
    userId: null,
    displayName: null,
    lastError: null,
    serviceUnreachable: false,
  });
  private disposed = false;
  private readonly cleanups: Array<() => void> = [];
  private readonly now: () => number;
  /** The start-up decision has been made: until then (and while waiting for the service) an
   *  initial event without a session decides nothing. */
  private decided = false;
  private waiting: { attempt: number; timer: ReturnType<typeof setTimeout> | null; unlistenFocus: () => void } | null = null;
  private retrying = false;
  private signingOut = false;
  private readonly beforeSignOut = new Set<() => Promise<void>>();

  constructor(
    private readonly auth: AuthClient,
    private readonly getMe: () => Promise<MeResponse>,
    private readonly env: SessionEnvironment = {},
  ) {
    this.now = env.now ?? (() => Date.now());
  }

  /** Subscribes to the client's events and makes the start-up decision. */
  start(): Promise<void> {
    const { data } = this.auth.onAuthStateChange((event, session) => this.onAuthEvent(event, session));
    this.cleanups.push(() => data.subscription.unsubscribe());
    if (this.env.serviceAnswering) {
      this.cleanups.push(this.env.serviceAnswering.subscribe((answering) => this.onServiceAnswering(answering)));
    }
    return this.decideAtStartup();
  }

  /** Ends the event subscription; answers that arrive later are ignored. */
  dispose(): void {
    this.disposed = true;
    this.stopWaiting();
    for (const c of this.cleanups.splice(0)) c();
  }

  /** `step` runs before every sign-out and is waited for (the stream panel stops its stream). */
  onBeforeSignOut(step: () => Promise<void>): () => void {
    this.beforeSignOut.add(step);
    return () => {
      this.beforeSignOut.delete(step);
    };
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
    if (this.disposed || this.decided) return;
    if (refreshed.data.session) {
      console.log("[OrvelStream] startup refresh succeeded");
      this.hold(refreshed.data.session);
      await this.loadProfile();
      return;
    }
    if (refreshed.error) console.log("[OrvelStream] startup refresh failed: " + refreshed.error.message);
    if (isUnreachable(refreshed.error)) {
      this.waitForService();
      return;
    }
    this.hold(null);
  }

  private onAuthEvent(event: string, session: AuthSession | null): void {
    console.log("[OrvelStream] auth event=" + event + " email=" + (session?.user?.email ?? "(nil)"));
    if (this.disposed) return;
    switch (event) {
      case "INITIAL_SESSION":
      case "SIGNED_IN":
      case "TOKEN_REFRESHED":
      case "USER_UPDATED": {
        // The client tells "no session" for a stored one it could not renew for want of the
        // service as well: until the start-up decision, that is the decision's to judge.
        if (!session && event === "INITIAL_SESSION" && (!this.decided || this.waiting)) break;
        const wasWaiting = this.state.get().state === "loading";
        this.hold(session);
        if (session && (event !== "TOKEN_REFRESHED" || wasWaiting)) void this.loadProfile();
        break;
      }
      case "SIGNED_OUT":
        this.state.update({ displayName: null });
        // A sign-out caused by a passing failure of the client is undone while the stored
        // refresh token still works.
        void this.recoverAfterSignOut();
        break;
      case "USER_DELETED":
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
    if (refreshed.error) console.log("[OrvelStream] refresh failed: " + refreshed.error.message);
  }

  private onServiceAnswering(answering: boolean | null): void {
    if (this.disposed || this.state.get().state !== "loading" || answering === null) return;
    // A retry under way keeps its note until it has its answer.
    if (!answering) this.state.update({ serviceUnreachable: true });
    else if (!this.waiting) this.state.update({ serviceUnreachable: false });
  }

  /** The stored session stays; the refresh is tried again until the service answers. */
  private waitForService(): void {
    if (this.disposed) return;
    this.state.update({ serviceUnreachable: true });
    if (!this.waiting) {
      const unlistenFocus = this.env.windowFocus?.(() => void this.retry()) ?? (() => {});
      this.waiting = { attempt: 0, timer: null, unlistenFocus };
    }
    const w = this.waiting;
    if (w.timer !== null) clearTimeout(w.timer);
    w.timer = null;
    const delay = SERVICE_RETRY_DELAYS_MS[w.attempt];
    if (delay === undefined) return;
    console.log("[OrvelStream] the service cannot be reached; the session is kept and tried again in " + delay / 1000 + " s");
    w.attempt += 1;
    w.timer = setTimeout(() => {
      w.timer = null;
      void this.retry();
    }, delay);
  }

  private stopWaiting(): void {
    const w = this.waiting;
    if (!w) return;
    this.waiting = null;
    if (w.timer !== null) clearTimeout(w.timer);
    w.unlistenFocus();
  }

  private async retry(): Promise<void> {
    if (this.disposed || !this.waiting || this.retrying) return;
    this.retrying = true;
    let refreshed;
    try {
      refreshed = await this.auth.refreshSession();
    } finally {
      this.retrying = false;
    }
    // An event may have settled it meanwhile.
    if (this.disposed || !this.waiting) return;
    if (refreshed.data.session) {
      console.log("[OrvelStream] refresh succeeded once the service answered");
      this.hold(refreshed.data.session);
      await this.loadProfile();
      return;
    }
    if (isUnreachable(refreshed.error)) {
      this.waitForService();
      return;
    }
    if (refreshed.error) console.log("[OrvelStream] refresh failed: " + refreshed.error.message);
    this.hold(null);
  }

  private hold(session: AuthSession | null): void {
    this.decided = true;
    this.stopWaiting();
    const before = this.state.get();
    const user = session?.user;
    this.state.update({
      state: session ? "signedIn" : "signedOut",
      accessToken: session?.access_token ?? null,
      email: session ? (user?.email ?? before.email) : null,
      userId: session ? (user?.id ?? before.userId) : null,
      serviceUnreachable: false,
    });
  }

  private async loadProfile(): Promise<void> {
    try {
      const me = await this.getMe();
      if (this.disposed) return;
      this.state.update({ displayName: me.displayName ?? null });
    } catch (e) {
      console.warn("[OrvelStream] /users/me fetch failed", e);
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
      const { error } = await this.auth.verifyOtp({ email, token: code, type: "email" });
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

  /** The sign-in view went back a step: the last failure belongs to the step it left. */
  clearError(): void {
    this.state.update({ lastError: null });
  }

  /** Stops what must stop first (a stream), then asks the client to sign out; its "SIGNED_OUT"
   *  event does the rest. When the service cannot be told within SIGN_OUT_WAIT_MS, the session is
   *  forgotten on this computer all the same. */
  async signOut(): Promise<void> {
    if (this.signingOut) return;
    this.signingOut = true;
    try {
      for (const step of Array.from(this.beforeSignOut)) {
        try {
          await step();
        } catch (e) {
          console.warn("[OrvelStream] before sign out", e);
        }
      }
      const failure = await this.tellServiceSignOut();
      if (failure === null) return;
      console.warn("[OrvelStream] sign out failed; the session is forgotten on this computer only:", failure);
      await this.forgetLocally();
    } finally {
      this.signingOut = false;
    }
  }

  /** The client's sign-out's failure, or null when it succeeded. */
  private async tellServiceSignOut(): Promise<string | null> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<string>((r) => (timer = setTimeout(() => r("the service did not answer"), SIGN_OUT_WAIT_MS)));
    const told = this.auth.signOut().then(
      ({ error }) => (error ? error.message : null),
      (e: unknown) => errorMessage(e),
    );
    try {
      return await Promise.race([told, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  private async forgetLocally(): Promise<void> {
    try {
      await this.env.forgetStoredSession?.();
    } catch (e) {
      console.warn("[OrvelStream] forgetting the stored session failed", e);
    }
    if (this.disposed) return;
    this.state.update({ displayName: null });
    this.hold(null);
    // Lets the client reset itself too (it finds no session left, so it asks the service nothing).
    this.auth.signOut({ scope: "local" }).catch(() => {});
  }
}
