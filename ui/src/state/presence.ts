// Announces a live stream to the members of the user's room: a presence record on the room's
// realtime channel carrying the playback (WHEP) address, sent again every 15 s.

export const PRESENCE_HEARTBEAT_MS = 15_000;
/** How long clear waits for the service to confirm the leave. With the service down each of the
 *  leave's two messages would wait for the realtime client's 10 s timeout; the leave goes on
 *  meanwhile, and the next join waits for it. */
export const PRESENCE_CLEAR_WAIT_MS = 2_000;
/** Why a record is not sent: the signed-in user is not known. */
export const IDENTITY_UNKNOWN = "presence: the signed-in user is not known";

export interface RoomPresenceInfo {
  playbackUrl: string;
  roomCode: string;
  displayName: string | null;
  paused: boolean;
}

export interface PresenceRecord {
  user_id: string;
  displayName: string;
  p2pStreamUrl: string;
  isStreamPaused: boolean;
  startedAt: string;
}

export interface PresenceUser {
  id?: string | null;
  email?: string | null;
}

/** The realtime channel as the holder uses it. */
export interface PresenceChannel {
  subscribe(cb: (status: string, err?: Error) => void): unknown;
  track(record: Record<string, unknown>): Promise<string>;
  untrack(): Promise<unknown>;
}

export interface PresenceClient {
  channel(name: string, options: { config: { private: boolean; broadcast: { self: boolean; ack: boolean } } }): PresenceChannel;
  removeChannel(channel: PresenceChannel): Promise<unknown>;
}

export function presenceChannelName(roomCode: string): string {
  return "room-presence:" + roomCode;
}

export function presenceRecord(info: RoomPresenceInfo, user: PresenceUser, startedAt: string): PresenceRecord {
  return {
    user_id: (user.id ?? "").toLowerCase(),
    displayName: info.displayName || user.email || "",
    p2pStreamUrl: info.playbackUrl,
    isStreamPaused: info.paused,
    startedAt,
  };
}

const FAILED_STATUSES = new Set(["CHANNEL_ERROR", "TIMED_OUT", "CLOSED"]);

/** Thrown into a publish that a clear overtook: it leaves what it joined and announces nothing. */
class PresenceCleared extends Error {
  constructor() {
    super("presence was cleared while it was being announced");
  }
}

export class PresenceHolder {
  private channel: PresenceChannel | null = null;
  private info: RoomPresenceInfo | null = null;
  private startedAt: string | null = null;
  private heartbeat: ReturnType<typeof setInterval> | null = null;
  /** Counts clears, so a publish under way can tell that one overtook it. */
  private clears = 0;
  /** The newest leave of a channel, until the service has confirmed it or given up. */
  private leaving: Promise<void> = Promise.resolve();

  /** `identity` gives the signed-in session's user, or null while none is known: every record
   *  carries it, and no record is sent without it. */
  constructor(
    private readonly client: PresenceClient,
    private readonly identity: () => PresenceUser | null,
    private readonly now: () => Date = () => new Date(),
  ) {}

  /** Joins the room's channel if needed and announces the stream; resolves once the first
   *  record is sent. */
  async publish(playbackUrl: string, roomCode: string, displayName: string | null): Promise<void> {
    const clears = this.clears;
    await this.join(roomCode, clears);
    this.startedAt = this.now().toISOString();
    this.info = { playbackUrl, roomCode, displayName, paused: false };
    await this.send(this.info);
    if (this.clears !== clears) throw new PresenceCleared();
    this.stopHeartbeat();
    this.heartbeat = setInterval(() => this.beat(), PRESENCE_HEARTBEAT_MS);
  }

  /** Stops announcing and leaves the channel. Never fails, and waits at most
   *  PRESENCE_CLEAR_WAIT_MS for the service. */
  async clear(): Promise<void> {
    this.clears += 1;
    const left = this.leave();
    let timer: ReturnType<typeof setTimeout> | undefined;
    await Promise.race([left, new Promise<void>((r) => (timer = setTimeout(r, PRESENCE_CLEAR_WAIT_MS)))]);
    clearTimeout(timer);
  }

  private beat(): void {
    const info = this.info;
    if (!info) return;
    if (!this.identity()?.id) {
      console.warn("[OrvelStream] presence heartbeat skipped: the signed-in user is not known");
      return;
    }
    this.send(info).catch((e) => console.warn("[OrvelStream] presence heartbeat failed", e));
  }

  /** Forgets the channel at once (a heartbeat that runs meanwhile finds none) and leaves it. */
  private leave(): Promise<void> {
    this.stopHeartbeat();
    const channel = this.channel;
    this.channel = null;
    this.info = null;
    this.startedAt = null;
    if (!channel) return this.leaving;
    const client = this.client;
    const left = (async () => {
      try {
        await channel.untrack();
      } catch {
        // leaving anyway
      }
      try {
        await client.removeChannel(channel);
      } catch {
        // nothing more to undo
      }
    })();
    this.leaving = left;
    return left;
  }

  private async join(roomCode: string, clears: number): Promise<void> {
    if (this.channel && this.info?.roomCode === roomCode) return;
    void this.leave();
    // Until a leave is through, the client hands out the leaving channel again for its name.
    await this.leaving;
    if (this.clears !== clears) throw new PresenceCleared();
    const channel = this.client.channel(presenceChannelName(roomCode), {
      config: { private: true, broadcast: { self: false, ack: false } },
    });
    try {
      await new Promise<void>((resolve, reject) => {
        channel.subscribe((status, err) => {
          if (status === "SUBSCRIBED") resolve();
          else if (FAILED_STATUSES.has(status)) reject(err ?? new Error(status));
        });
      });
      if (this.clears !== clears) throw new PresenceCleared();
    } catch (e) {
      // The client would otherwise keep trying to join a channel nobody uses.
      this.client.removeChannel(channel).catch(() => {});
      throw e;
    }
    this.channel = channel;
  }

  private async send(info: RoomPresenceInfo): Promise<void> {
    const channel = this.channel;
    if (!channel) return;
    const user = this.identity();
    if (!user?.id) throw new Error(IDENTITY_UNKNOWN);
    const startedAt = this.startedAt ?? this.now().toISOString();
    const result = await channel.track({ ...presenceRecord(info, user, startedAt) });
    if (result !== "ok") throw new Error("presence track " + result);
  }

  private stopHeartbeat(): void {
    if (this.heartbeat !== null) clearInterval(this.heartbeat);
    this.heartbeat = null;
  }
}
