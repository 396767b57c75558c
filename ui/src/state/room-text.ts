// Texts of the room block, drawn from the room holder's state.
import type { RoomDetail } from "../service/api.ts";
import type { RoomState } from "./room.ts";

export function roomTitle(room: RoomDetail): string {
  return room.roomName || room.roomCode || "";
}

/** "· 3 / 10 people", "· 1 person"; null when the room tells no count. */
export function roomMeta(room: RoomDetail): string | null {
  if (room.activeUsers === undefined || room.activeUsers === null) return null;
  const capacity = room.maxUsers === undefined || room.maxUsers === null ? "" : " / " + room.maxUsers;
  return "· " + room.activeUsers + capacity + " " + (room.activeUsers === 1 ? "person" : "people");
}

/** The line shown when neither the room nor its code is known. */
export function roomFallbackLine(s: RoomState): string {
  if (s.isLoading) return "Loading…";
  return s.error ?? "Not in a room.";
}
