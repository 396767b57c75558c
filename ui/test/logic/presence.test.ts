// The presence holder against a fake realtime client: channel, options, record, heartbeat, clear.
import assert from "node:assert/strict";
import { test } from "node:test";
import { PresenceHolder, presenceRecord, type PresenceChannel, type PresenceUser } from "../../src/state/presence.ts";
import { deferred, FakeTimers, recordConsole, settle } from "./fakes.ts";

class FakeChannel implements PresenceChannel {
  tracked: Array<Record<string, unknown>> = [];
  untracked = 0;
  trackResult: string | (() => Promise<string>) = "ok";
  /** Set to hold the leave, as a service that went away does. */
  untrackAnswer: Promise<unknown> | null = null;
  constructor(
    readonly name: string,
    readonly options: unknown,
    private readonly outcome: [string, Error?],
  ) {}
  /** Set to hold the join's answer. */
  joinAnswer: Promise<void> | null = null;
  subscribe(cb: (status: string, err?: Error) => void) {
    const answer = () => {
      cb("JOINING_SOMEHOW");
      cb(...this.outcome);
    };
    if (this.joinAnswer) void this.joinAnswer.then(answer);
    else queueMicrotask(answer);
    return this;
  }
  async track(record: Record<string, unknown>) {
    this.tracked.push(record);
    return typeof this.trackResult === "function" ? this.trackResult() : this.trackResult;
  }
  async untrack() {
    this.untracked += 1;
    if (this.untrackAnswer) await this.untrackAnswer;
    throw new Error("untrack fails, and that is fine");
  }
}

/** `user` stands for the signed-in session's user, as the stream panel hands it over. */
function fakeClient(user: PresenceUser | null = { id: "AbC-123", email: "ann@example.org" }, outcome: [string, Error?] = ["SUBSCRIBED"]) {
  const channels: FakeChannel[] = [];
  const removed: FakeChannel[] = [];
  const who = { user };
  return {
    channels,
    removed,
    who,
    identity: () => who.user,
    client: {
      channel: (name: string, options: unknown) => {
        const c = new FakeChannel(name, options, outcome);
        channels.push(c);
        return c;
      },
      removeChannel: async (c: PresenceChannel) => {
        removed.push(c as FakeChannel);
        return "ok";
      },
    },
  };
}

test("the record: lower-case user id, display name else e-mail else empty", () => {
  const info = { playbackUrl: "https://p/whep", roomCode: "R", displayName: null, paused: false };
  const at = "2026-01-31T18:05:09.123Z";
  assert.deepEqual(presenceRecord(info, { id: "AbC-DEF", email: "a@b.c" }, at), {
    user_id: "abc-def",
    displayName: "a@b.c",
    p2pStreamUrl: "https://p/whep",
    isStreamPaused: false,
    startedAt: at,
  });
  assert.equal(presenceRecord({ ...info, displayName: "Ann" }, { id: "x", email: "a@b.c" }, at).displayName, "Ann");
  assert.equal(presenceRecord(info, { id: "x", email: null }, at).displayName, "");
});

test("publish joins room-presence:<code> as a private channel and announces; heartbeat keeps startedAt", async (t) => {
  recordConsole(t);
  const clock = new FakeTimers().install(t);
  let now = Date.parse("2026-01-31T18:05:09.123Z");
  const f = fakeClient();
  const p = new PresenceHolder(f.client, f.identity, () => new Date(now));
  await p.publish("https://p/whep", "ROOM 1", "Ann");
  assert.equal(f.channels.length, 1);
  assert.equal(f.channels[0].name, "room-presence:ROOM 1");
  assert.deepEqual(f.channels[0].options, { config: { private: true, broadcast: { self: false, ack: false } } });
  assert.deepEqual(f.channels[0].tracked, [
    { user_id: "abc-123", displayName: "Ann", p2pStreamUrl: "https://p/whep", isStreamPaused: false, startedAt: "2026-01-31T18:05:09.123Z" },
  ]);
  now += 60_000;
  clock.tick(15_000);
  await settle();
  clock.tick(15_000);
  await settle();
  assert.equal(f.channels[0].tracked.length, 3);
  assert.ok(f.channels[0].tracked.every((r) => r.startedAt === "2026-01-31T18:05:09.123Z"));

  // Same room again: the channel is reused, the start time and heartbeat begin anew.
  await p.publish("https://p/whep2", "ROOM 1", "Ann");
  assert.equal(f.channels.length, 1);
  assert.equal(f.channels[0].tracked.at(-1)!.startedAt, new Date(now).toISOString());
  assert.equal(clock.pending(), 1, "one heartbeat only");

  // Another room: the old channel is left first.
  await p.publish("https://p/whep3", "ROOM 2", null);
  assert.deepEqual(f.removed, [f.channels[0]]);
  assert.equal(f.channels[1].name, "room-presence:ROOM 2");

  await p.clear();
  assert.deepEqual(f.removed, [f.channels[0], f.channels[1]]);
  assert.equal(f.channels[1].untracked, 1, "untrack tried, its failure ignored");
  const count = f.channels[1].tracked.length;
  clock.tick(60_000);
  await settle();
  assert.equal(f.channels[1].tracked.length, count, "no heartbeat after clear");
  assert.equal(clock.pending(), 0);
});

test("a failed heartbeat is logged and the heartbeat goes on", async (t) => {
  const lines = recordConsole(t);
  const clock = new FakeTimers().install(t);
  const f = fakeClient();
  const p = new PresenceHolder(f.client, f.identity);
  await p.publish("u", "R", null);
  f.channels[0].trackResult = "timed out";
  clock.tick(15_000);
  await settle();
  assert.ok(lines.some((l) => l.level === "warn" && l.args[0] === "[OrvelStream] presence heartbeat failed"));
  f.channels[0].trackResult = "ok";
  clock.tick(15_000);
  await settle();
  assert.equal(f.channels[0].tracked.length, 3);
  await p.clear();
});

test("a join that fails rejects with the client's error, else with the status name", async (t) => {
  recordConsole(t);
  const cases: Array<[[string, Error?], string]> = [
    [["TIMED_OUT"], "TIMED_OUT"],
    [["CLOSED"], "CLOSED"],
    [["CHANNEL_ERROR", new Error("Unauthorized: you are not in this room")], "Unauthorized: you are not in this room"],
  ];
  for (const [outcome, message] of cases) {
    const f = fakeClient(undefined, outcome);
    const p = new PresenceHolder(f.client, f.identity);
    await assert.rejects(p.publish("u", "R", null), { message });
    assert.deepEqual(f.removed, f.channels, "the channel that never joined is removed from the client");
    assert.equal(f.channels[0].tracked.length, 0);
  }
  const f = fakeClient();
  const p = new PresenceHolder(f.client, f.identity);
  await p.clear();
  await p.clear(); // clearing twice, and with nothing joined, is harmless
  assert.equal(f.channels.length, 0);
});

test("a first send that fails makes publish fail", async (t) => {
  recordConsole(t);
  const f = fakeClient();
  const origChannel = f.client.channel;
  f.client.channel = (name, options) => {
    const c = origChannel(name, options);
    c.trackResult = "error";
    return c;
  };
  const p = new PresenceHolder(f.client, f.identity);
  await assert.rejects(p.publish("u", "R", null));
  await p.clear();
});

test("the record's identity is the signed-in session's user: unknown, a first record fails and a heartbeat is skipped, never sent empty", async (t) => {
  const lines = recordConsole(t);
  const clock = new FakeTimers().install(t);
  const unknown = fakeClient(null);
  await assert.rejects(new PresenceHolder(unknown.client, unknown.identity).publish("u", "R", null), {
    message: "presence: the signed-in user is not known",
  });
  assert.equal(unknown.channels[0].tracked.length, 0);

  const f = fakeClient({ id: "U-1", email: "ann@example.org" });
  const p = new PresenceHolder(f.client, f.identity);
  await p.publish("u", "R", null);
  // The session's user goes missing (say, signed out elsewhere): the heartbeat says so and sends nothing.
  f.who.user = { id: null, email: null };
  clock.tick(15_000);
  await settle();
  assert.equal(f.channels[0].tracked.length, 1);
  assert.ok(lines.some((l) => l.level === "warn" && l.args[0] === "[OrvelStream] presence heartbeat skipped: the signed-in user is not known"));
  // Known again: the heartbeat carries it.
  f.who.user = { id: "U-1", email: "ann@example.org" };
  clock.tick(15_000);
  await settle();
  assert.deepEqual(f.channels[0].tracked.map((r) => r.user_id), ["u-1", "u-1"]);
  assert.ok(f.channels[0].tracked.every((r) => r.user_id !== "" && r.displayName !== ""));
  await p.clear();
});

test("clear waits at most 2 s for a service that does not answer; the next join waits for the leave", async (t) => {
  recordConsole(t);
  const clock = new FakeTimers().install(t);
  const f = fakeClient();
  const p = new PresenceHolder(f.client, f.identity);
  await p.publish("u", "R", null);
  const held = deferred<unknown>();
  f.channels[0].untrackAnswer = held.promise;
  let cleared = false;
  const clearing = p.clear().then(() => (cleared = true));
  await settle();
  clock.tick(1_999);
  await settle();
  assert.equal(cleared, false);
  clock.tick(1);
  await clearing;
  assert.deepEqual(f.removed, [], "the leave still waits for the service");

  // A new publish for the same room must not get the channel that is still leaving.
  let published = false;
  const again = p.publish("u2", "R", null).then(() => (published = true));
  await settle();
  assert.equal(f.channels.length, 1, "no join before the old channel has left");
  held.resolve("timed out");
  await again;
  assert.equal(published, true);
  assert.deepEqual(f.removed, [f.channels[0]]);
  assert.equal(f.channels.length, 2);
  await p.clear();
});

test("a clear during a publish wins: nothing stays announced and the channel is left", async (t) => {
  recordConsole(t);
  const f = fakeClient();
  const p = new PresenceHolder(f.client, f.identity);
  // While joining.
  const joinGate = deferred();
  const origJoin = f.client.channel;
  f.client.channel = (name, options) => {
    const c = origJoin(name, options);
    c.joinAnswer = joinGate.promise;
    return c;
  };
  const joining = p.publish("u", "R", null);
  await settle();
  assert.equal(f.channels.length, 1);
  await p.clear();
  joinGate.resolve();
  await assert.rejects(joining, { message: "presence was cleared while it was being announced" });
  assert.equal(f.channels[0].tracked.length, 0);
  assert.deepEqual(f.removed, [f.channels[0]]);

  // While the first record is on its way.
  const gate = deferred<string>();
  const g = fakeClient();
  const q = new PresenceHolder(g.client, g.identity);
  const origChannel = g.client.channel;
  g.client.channel = (name, options) => {
    const c = origChannel(name, options);
    c.trackResult = () => gate.promise;
    return c;
  };
  const sending = q.publish("u", "R", null);
  await settle();
  assert.equal(g.channels[0].tracked.length, 1);
  const clearing = q.clear();
  gate.resolve("ok");
  await assert.rejects(sending);
  await clearing;
  assert.equal(g.channels[0].untracked, 1, "the record sent is taken back");
});
