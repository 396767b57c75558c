// The room holder: what it shows after each answer, and its 15 s × 8 retry while in no room.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { MeResponse, RoomDetail } from "../../src/service/api.ts";
import { RoomHolder } from "../../src/state/room.ts";
import { roomFallbackLine, roomMeta, roomTitle } from "../../src/state/room-text.ts";
import { FakeTimers, recordConsole, settle } from "./fakes.ts";

function fakeApi(me: () => Promise<MeResponse>, room: (code: string) => Promise<RoomDetail> = async (code) => ({ roomName: "Den", roomCode: code })) {
  const calls = { me: 0, room: [] as string[] };
  return {
    calls,
    api: {
      getMe: () => {
        calls.me += 1;
        return me();
      },
      getRoom: (code: string) => {
        calls.room.push(code);
        return room(code);
      },
    },
  };
}

test("refresh: room shown; no room gives the join hint; a failing detail falls back to the code", async (t) => {
  const lines = recordConsole(t);
  const ok = fakeApi(async () => ({ currentRoom: "AB12" }));
  const h = new RoomHolder(ok.api);
  await h.refresh();
  assert.deepEqual(h.state.get(), { isLoading: false, roomCode: "AB12", room: { roomName: "Den", roomCode: "AB12" }, error: null });

  const none = new RoomHolder(fakeApi(async () => ({ currentRoom: "" })).api);
  await none.refresh();
  assert.deepEqual(none.state.get(), { isLoading: false, roomCode: null, room: null, error: "Join a room in Orvel first." });

  const meFails = new RoomHolder(fakeApi(async () => Promise.reject(new Error("/users/me 401: expired"))).api);
  await meFails.refresh();
  assert.equal(meFails.state.get().error, "/users/me 401: expired");

  const detailFails = new RoomHolder(fakeApi(async () => ({ currentRoom: "XY" }), async () => Promise.reject(new Error("gone"))).api);
  await detailFails.refresh();
  assert.deepEqual(detailFails.state.get(), { isLoading: false, roomCode: "XY", room: null, error: null });
  assert.ok(lines.some((l) => l.level === "warn" && l.args[0] === "[OrvelStream] room detail fetch failed"));
  [h, none, meFails, detailFails].forEach((x) => x.dispose());
});

test("texts of the room block", () => {
  const cases: Array<[Partial<RoomDetail>, string | null]> = [
    [{ activeUsers: 1 }, "· 1 person"],
    [{ activeUsers: 3, maxUsers: 10 }, "· 3 / 10 people"],
    [{ activeUsers: 3 }, "· 3 people"],
    [{ activeUsers: 0, maxUsers: 4 }, "· 0 / 4 people"],
    [{ activeUsers: null }, null],
    [{}, null],
  ];
  for (const [room, want] of cases) assert.equal(roomMeta(room), want, JSON.stringify(room));
  assert.equal(roomTitle({ roomName: "", roomCode: "CODE" }), "CODE");
  assert.equal(roomTitle({ roomName: "Den", roomCode: "CODE" }), "Den");
  const base = { roomCode: null, room: null };
  assert.equal(roomFallbackLine({ ...base, isLoading: true, error: "x" }), "Loading…");
  assert.equal(roomFallbackLine({ ...base, isLoading: false, error: "x" }), "x");
  assert.equal(roomFallbackLine({ ...base, isLoading: false, error: null }), "Not in a room.");
});

test("in no room: asked again every 15 s, 8 times, then quiet; sign-out forgets the room", async (t) => {
  recordConsole(t);
  const clock = new FakeTimers().install(t);
  const f = fakeApi(async () => ({ currentRoom: null }));
  const h = new RoomHolder(f.api);
  h.setAuthState("signedIn");
  await settle();
  assert.equal(f.calls.me, 1, "one refresh on sign-in");
  clock.tick(14_999);
  await settle();
  assert.equal(f.calls.me, 1);
  for (let i = 1; i <= 10; i++) {
    clock.tick(15_000);
    await settle();
  }
  assert.equal(f.calls.me, 1 + 8);

  // A change of the sign-in state starts the count again.
  h.setAuthState("signedOut");
  assert.deepEqual(h.state.get(), { isLoading: false, roomCode: null, room: null, error: null });
  clock.tick(60_000);
  await settle();
  assert.equal(f.calls.me, 9, "no retries while signed out");
  h.setAuthState("signedIn");
  await settle();
  for (let i = 1; i <= 10; i++) {
    clock.tick(15_000);
    await settle();
  }
  assert.equal(f.calls.me, 9 + 1 + 8);
  h.dispose();
});

test("the retry stops once a room is found, restarts from zero when the room is left, and ends with the holder", async (t) => {
  recordConsole(t);
  const clock = new FakeTimers().install(t);
  let room: string | null = null;
  const f = fakeApi(async () => ({ currentRoom: room }));
  const h = new RoomHolder(f.api);
  h.setAuthState("signedIn");
  await settle();
  for (let i = 0; i < 5; i++) {
    clock.tick(15_000);
    await settle();
  }
  assert.equal(f.calls.me, 6);
  room = "R1";
  clock.tick(15_000);
  await settle();
  assert.equal(h.state.get().roomCode, "R1");
  assert.equal(f.calls.me, 7);
  clock.tick(120_000);
  await settle();
  assert.equal(f.calls.me, 7, "no retry while in a room");

  // Leaving the room (seen through a manual refresh) starts a fresh count of 8.
  room = null;
  await h.refresh();
  assert.equal(h.state.get().roomCode, null);
  for (let i = 0; i < 12; i++) {
    clock.tick(15_000);
    await settle();
  }
  assert.equal(f.calls.me, 8 + 8);

  h.setAuthState("signedOut");
  h.setAuthState("signedIn");
  await settle();
  const before = f.calls.me;
  h.dispose();
  clock.tick(200_000);
  await settle();
  assert.equal(f.calls.me, before, "nothing after removal");
});
