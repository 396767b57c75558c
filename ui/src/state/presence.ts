// Announces a live stream to the members of the user's room: a presence record on the room's
// realtime channel carrying the playback (WHEP) address, sent again every 15 s.

export const PRESENCE_HEARTBEAT_MS = 15_000;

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
  auth: { getUser(): Promise<{ data: { user: PresenceUser | null } }> };
}

export function presenceChannelName(roomCode: string): string {
  return 'room-presence:' + roomCode;
}

export function presenceRecord(info: RoomPresenceInfo, user: PresenceUser | null, startedAt: string): PresenceRecord {
  return {
    user_id: (user?.id ?? '').toLowerCase(),
    displayName: info.displayName || user?.email || '',
    p2pStreamUrl: info.playbackUrl,
    isStreamPaused: info.paused,
    startedAt,
  };
}

const FAILED_STATUSES = new Set(['CHANNEL_ERROR', 'TIMED_OUT', 'CLOSED']);

export class PresenceHolder {
  private channel: PresenceChannel | null = null;
  private info: RoomPresenceInfo | null = null;
  private startedAt: string | null = null;
  private heartbeat: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly client: PresenceClient,
    private readonly now: () => Date = () => new Date(),
  ) {}

  /** Joins the room's channel if needed and announces the stream; resolves once the first
   *  record is sent. */
  async publish(playbackUrl: string, roomCode: string, displayName: string | null): Promise<void> {
    await this.join(roomCode);
    this.startedAt = this.now().toISOString();
    this.info = { playbackUrl, roomCode, displayName, paused: false };
    await this.send(this.info);
    this.stopHeartbeat();
    this.heartbeat = setInterval(() => {
      this.send(this.info).catch((e) => console.warn('[OrvelStream] presence heartbeat failed', e));
    }, PRESENCE_HEARTBEAT_MS);
  }

  /** Stops announcing and leaves the channel. Never fails. */
  async clear(): Promise<void> {
    this.stopHeartbeat();
    const channel = this.channel;
    // Forgotten first, so a heartbeat send that runs meanwhile finds no channel.
    this.channel = null;
    this.info = null;
    this.startedAt = null;
    if (!channel) return;
    try {
      await channel.untrack();
    } catch {
      // leaving anyway
    }
    try {
      await this.client.removeChannel(channel);
    } catch {
      // nothing more to undo
    }
  }

  private async join(roomCode: string): Promise<void> {
    if (this.channel && this.info?.roomCode === roomCode) return;
    await this.clear();
    const channel = this.client.channel(presenceChannelName(roomCode), {
      config: { private: true, broadcast: { self: false, ack: false } },
    });
    try {
      await new Promise<void>((resolve, reject) => {
        channel.subscribe((status, err) => {
          if (status === 'SUBSCRIBED') resolve();
          else if (FAILED_STATUSES.has(status)) reject(err ?? new Error(status));
        });
      });
    } catch (e) {
      // The client would otherwise keep trying to join a channel nobody uses.
      this.client.removeChannel(channel).catch(() => {});
      throw e;
    }
    this.channel = channel;
  }

  private async send(info: RoomPresenceInfo | null): Promise<void> {
    const channel = this.channel;
    if (!channel || !info) return;
    const { data } = await this.client.auth.getUser();
    if (this.channel !== channel) return; // cleared meanwhile
    const startedAt = this.startedAt ?? this.now().toISOString();
    const result = await channel.track({ ...presenceRecord(info, data.user, startedAt) });
    if (result !== 'ok') throw new Error('presence track ' + result);
  }

  private stopHeartbeat(): void {
    if (this.heartbeat !== null) clearInterval(this.heartbeat);
    this.heartbeat = null;
  }
}
