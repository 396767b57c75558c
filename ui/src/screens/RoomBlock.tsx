// The user's current room at the top of the stream panel. Its refresh buttons stay in place (and
// keep the keyboard focus) while a refresh runs; they only show that it runs.
import { Spinner } from "../kit/Spinner.tsx";
import type { RoomHolder } from "../state/room.ts";
import { roomFallbackLine, roomMeta, roomTitle } from "../state/room-text.ts";
import { useObservable } from "./use-observable.ts";

export function RoomBlock({ room }: { room: RoomHolder }) {
  const s = useObservable(room.state);
  const refresh = () => {
    if (!s.isLoading) void room.refresh();
  };
  let body;
  if (s.room) {
    const meta = roomMeta(s.room);
    body = (
      <>
        <div class="room-title-row">
          <span class="room-title">{roomTitle(s.room)}</span>
          {meta !== null ? <span class="room-meta">{meta}</span> : null}
          {s.room.isPublic ? <span class="room-meta">· public</span> : null}
        </div>
        {s.room.host?.displayName ? <p class="room-sub">{"Hosted by " + s.room.host.displayName}</p> : null}
        {s.room.description ? <p class="room-sub">{s.room.description}</p> : null}
        <span class="room-code" data-selectable="true">
          {s.room.roomCode ?? s.roomCode}
        </span>
      </>
    );
  } else if (s.roomCode) {
    body = (
      <div class="room-title-row">
        <span class="room-title room-mono" data-selectable="true">
          {s.roomCode}
        </span>
      </div>
    );
  } else {
    body = (
      <>
        <p class="room-sub">{roomFallbackLine(s)}</p>
        <button type="button" class="room-refresh-big" aria-disabled={s.isLoading ? "true" : "false"} onClick={refresh}>
          {s.isLoading ? "Refreshing…" : "Refresh"}
        </button>
      </>
    );
  }
  return (
    <div class="room-block">
      <div class="room-header">
        <span class="room-label">Room</span>
        <button type="button" class="room-refresh" title="Refresh" aria-label="Refresh room" aria-busy={s.isLoading ? "true" : "false"} onClick={refresh}>
          {s.isLoading ? <Spinner kind="room-spinner" /> : "↻"}
        </button>
      </div>
      {body}
    </div>
  );
}
