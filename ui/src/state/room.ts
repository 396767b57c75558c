// The user's current room, shown at the top of the stream panel. While the user is in no room
// it is asked again every 15 s, 8 times, so joining a room in Orvel shows up here by itself.
import { errorMessage } from "../bridge.ts";
import type { MeResponse, RoomDetail } from "../service/api.ts";
import { Observable } from "./observable.ts";
import type { AuthState } from "./session.ts";

export interface RoomState {
  isLoading: boolean;
  roomCode: string | null;
  room: RoomDetail | null;
  error: string | null;
}

export const ROOM_RETRY_INTERVAL_MS = 15_000;
export const ROOM_RETRY_LIMIT = 8;

export interface RoomApi {
  getMe(): Promise<MeResponse>;
  getRoom(code: string): Promise<RoomDetail>;
}

export class RoomHolder {
  readonly state = new Observable<RoomState>({ isLoading: false, roomCode: null, room: null, error: null });
  private authState: AuthState | null = null;
  private retryTimer: ReturnType<typeof setInterval> | null = null;
  private disposed = false;

  constructor(private readonly api: RoomApi) {}

  /** Follows the sign-in state: loads once on sign-in, forgets the room on sign-out. */
  setAuthState(next: AuthState): void {
    if (this.disposed || next === this.authState) return;
    this.authState = next;
    if (next === "signedIn") {
      void this.refresh();
    } else if (next === "signedOut") {
      this.state.update({ roomCode: null, room: null, error: null });
    }
    this.rearmRetry();
  }

  async refresh(): Promise<void> {
    if (this.disposed) return;
    this.state.update({ isLoading: true, error: null });
    try {
      let me: MeResponse;
      try {
        me = await this.api.getMe();
      } catch (e) {
        this.apply({ error: errorMessage(e) });
        return;
      }
      const code = me.currentRoom;
      if (!code) {
        this.apply({ roomCode: null, room: null, error: "Join a room in Orvel first." });
        return;
      }
      this.apply({ roomCode: code });
      try {
        const room = await this.api.getRoom(code);
        this.apply({ room });
      } catch (e) {
        console.warn("[OrvelStream] room detail fetch failed", e);
        this.apply({ room: null });
      }
    } finally {
      this.apply({ isLoading: false });
    }
  }

  dispose(): void {
    this.disposed = true;
    this.stopRetry();
  }

  private apply(patch: Partial<RoomState>): void {
    if (this.disposed) return;
    const before = this.state.get().roomCode;
    this.state.update(patch);
    if (this.state.get().roomCode !== before) this.rearmRetry();
  }

  // The count starts again whenever the sign-in state or the room code changes.
  private rearmRetry(): void {
    this.stopRetry();
    if (this.disposed || this.authState !== "signedIn" || this.state.get().roomCode !== null) return;
    let count = 0;
    this.retryTimer = setInterval(() => {
      count += 1;
      if (count >= ROOM_RETRY_LIMIT) this.stopRetry();
      void this.refresh();
    }, ROOM_RETRY_INTERVAL_MS);
  }

  private stopRetry(): void {
    if (this.retryTimer !== null) clearInterval(this.retryTimer);
    this.retryTimer = null;
  }
}
