// The presence holder against a fake realtime client: channel, options, record, heartbeat, clear.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PresenceHolder, presenceRecord, type PresenceChannel, type PresenceUser } from '../../src/state/presence.ts';
import { FakeTimers, recordConsole, settle } from './fakes.ts';

class FakeChannel implements PresenceChannel {
  tracked: Array<Record<string, unknown>> = [];
  untracked = 0;
  trackResult: string | (() => Promise<string>) = 'ok';
  constructor(
    readonly name: string,
    readonly options: unknown,
    private readonly outcome: [string, Error?],
  ) {}
  subscribe(cb: (status: string, err?: Error) => void) {
    queueMicrotask(() => {
      cb('JOINING_SOMEHOW');
      cb(...this.outcome);
    });
    return this;
  }
  async track(record: Record<string, unknown>) {
    this.tracked.push(record);
    return typeof this.trackResult === 'function' ? this.trackResult() : this.trackResult;
  }
  async untrack() {
    this.untracked += 1;
    throw new Error('untrack fails, and that is fine');
  }
}

function fakeClient(user: PresenceUser | null = { id: 'AbC-123', email: 'ann@example.org' }, outcome: [string, Error?] = ['SUBSCRIBED']) {
  const channels: FakeChannel[] = [];
  const removed: FakeChannel[] = [];
  return {
    channels,
    removed,
    client: {
      channel: (name: string, options: unknown) => {
        const c = new FakeChannel(name, options, outcome);
        channels.push(c);
        return c;
      },
      removeChannel: async (c: PresenceChannel) => {
        removed.push(c as FakeChannel);
        return 'ok';
      },
      auth: { getUser: async () => ({ data: { user } }) },
    },
  };
}

test('the record: lower-case user id, display name else e-mail else empty', () => {
  const info = { playbackUrl: 'https://p/whep', roomCode: 'R', displayName: null, paused: false };
  const at = '2026-01-31T18:05:09.123Z';
  assert.deepEqual(presenceRecord(info, { id: 'AbC-DEF', email: 'a@b.c' }, at), {
    user_id: 'abc-def',
    displayName: 'a@b.c',
    p2pStreamUrl: 'https://p/whep',
    isStreamPaused: false,
    startedAt: at,
  });
  assert.equal(presenceRecord({ ...info, displayName: 'Ann' }, { id: 'x', email: 'a@b.c' }, at).displayName, 'Ann');
  assert.deepEqual(
    [presenceRecord(info, null, at).user_id, presenceRecord(info, null, at).displayName],
    ['', ''],
  );
});

test('publish joins room-presence:<code> as a private channel and announces; heartbeat keeps startedAt', async (t) => {
  recordConsole(t);
  const clock = new FakeTimers().install(t);
  let now = Date.parse('2026-01-31T18:05:09.123Z');
  const f = fakeClient();
  const p = new PresenceHolder(f.client, () => new Date(now));
  await p.publish('https://p/whep', 'ROOM 1', 'Ann');
  assert.equal(f.channels.length, 1);
  assert.equal(f.channels[0].name, 'room-presence:ROOM 1');
  assert.deepEqual(f.channels[0].options, { config: { private: true, broadcast: { self: false, ack: false } } });
  assert.deepEqual(f.channels[0].tracked, [
    { user_id: 'abc-123', displayName: 'Ann', p2pStreamUrl: 'https://p/whep', isStreamPaused: false, startedAt: '2026-01-31T18:05:09.123Z' },
  ]);
  now += 60_000;
  clock.tick(15_000);
  await settle();
  clock.tick(15_000);
  await settle();
  assert.equal(f.channels[0].tracked.length, 3);
  assert.ok(f.channels[0].tracked.every((r) => r.startedAt === '2026-01-31T18:05:09.123Z'));

  // Same room again: the channel is reused, the start time and heartbeat begin anew.
  await p.publish('https://p/whep2', 'ROOM 1', 'Ann');
  assert.equal(f.channels.length, 1);
  assert.equal(f.channels[0].tracked.at(-1)!.startedAt, new Date(now).toISOString());
  assert.equal(clock.pending(), 1, 'one heartbeat only');

  // Another room: the old channel is left first.
  await p.publish('https://p/whep3', 'ROOM 2', null);
  assert.deepEqual(f.removed, [f.channels[0]]);
  assert.equal(f.channels[1].name, 'room-presence:ROOM 2');

  await p.clear();
  assert.deepEqual(f.removed, [f.channels[0], f.channels[1]]);
  assert.equal(f.channels[1].untracked, 1, 'untrack tried, its failure ignored');
  const count = f.channels[1].tracked.length;
  clock.tick(60_000);
  await settle();
  assert.equal(f.channels[1].tracked.length, count, 'no heartbeat after clear');
  assert.equal(clock.pending(), 0);
});

test('a failed heartbeat is logged and the heartbeat goes on', async (t) => {
  const lines = recordConsole(t);
  const clock = new FakeTimers().install(t);
  const f = fakeClient();
  const p = new PresenceHolder(f.client);
  await p.publish('u', 'R', null);
  f.channels[0].trackResult = 'timed out';
  clock.tick(15_000);
  await settle();
  assert.ok(lines.some((l) => l.level === 'warn' && l.args[0] === '[OrvelStream] presence heartbeat failed'));
  f.channels[0].trackResult = 'ok';
  clock.tick(15_000);
  await settle();
  assert.equal(f.channels[0].tracked.length, 3);
  await p.clear();
});

test('a join that fails rejects with the client\'s error, else with the status name', async (t) => {
  recordConsole(t);
  const cases: Array<[[string, Error?], string]> = [
    [['TIMED_OUT'], 'TIMED_OUT'],
    [['CLOSED'], 'CLOSED'],
    [['CHANNEL_ERROR', new Error('Unauthorized: you are not in this room')], 'Unauthorized: you are not in this room'],
  ];
  for (const [outcome, message] of cases) {
    const f = fakeClient(undefined, outcome);
    const p = new PresenceHolder(f.client);
    await assert.rejects(p.publish('u', 'R', null), { message });
    assert.deepEqual(f.removed, f.channels, 'the channel that never joined is removed from the client');
    assert.equal(f.channels[0].tracked.length, 0);
  }
  const f = fakeClient();
  const p = new PresenceHolder(f.client);
  f.client.auth.getUser = async () => ({ data: { user: null } });
  const tracked = p.publish('u', 'R', null);
  await tracked;
  assert.equal(f.channels[0].tracked[0].user_id, '');
  await p.clear();
  await p.clear(); // clearing twice is harmless
});

test('a first send that fails makes publish fail', async (t) => {
  recordConsole(t);
  const f = fakeClient();
  const origChannel = f.client.channel;
  f.client.channel = (name, options) => {
    const c = origChannel(name, options);
    c.trackResult = 'error';
    return c;
  };
  const p = new PresenceHolder(f.client);
  await assert.rejects(p.publish('u', 'R', null));
  await p.clear();
});
