// The signed-in user's screen: where the stream goes, their room, the stream's health and the
// quality above, and at the bottom the action row (the stream's phase and the Start/Stop button),
// which stays in view however much stands above it: the rest scrolls. Leaving the panel
// (sign-out) stops whatever streams; a sign-out stops it first. Signed out, the panel streams to
// the user's own WHIP server only: no room block, no presence.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { Slider } from "../kit/Slider.tsx";
import { tickPlacement } from "../kit/slider-math.ts";
import { Spinner } from "../kit/Spinner.tsx";
import { PresenceHolder } from "../state/presence.ts";
import {
  QUALITIES,
  QUALITY_LABELS,
  qualityAt,
  qualityIndex,
  readStoredQuality,
  storeQuality,
  type Quality,
} from "../state/quality.ts";
import { RoomHolder } from "../state/room.ts";
import { canStart, isBusy, statusOf, StreamController } from "../state/stream.ts";
import type { App } from "./app.ts";
import { DestinationBlock } from "./Destination.tsx";
import { RoomBlock } from "./RoomBlock.tsx";
import { useObservable } from "./use-observable.ts";

export function StreamPanel({ app }: { app: App }) {
  const sessionState = useObservable(app.session.state);
  const [quality, setQuality] = useState<Quality>(() => readStoredQuality(app.storage));
  const { choice } = useObservable(app.destination.state);
  const signedIn = sessionState.state === "signedIn";
  const destination = signedIn ? choice : "whipServer";

  // The newest session, quality and destination, for sequences started by tray events.
  const latest = useRef({ sessionState, quality, destination });
  latest.current = { sessionState, quality, destination };

  const [parts] = useState(() => {
    const room = new RoomHolder(app.api);
    const presence = new PresenceHolder(app.realtime, () => {
      const s = latest.current.sessionState;
      return s.state === "signedIn" && s.userId ? { id: s.userId, email: s.email } : null;
    });
    const stream = new StreamController({
      bridge: app.bridge,
      api: app.api,
      presence,
      room,
      session: () => latest.current.sessionState,
      quality: () => latest.current.quality,
      destination: () => latest.current.destination,
    });
    return { room, presence, stream };
  });
  const { room, presence, stream } = parts;

  useEffect(() => {
    room.setAuthState(sessionState.state);
  }, [room, sessionState.state]);

  useEffect(() => {
    const unregister = app.session.onBeforeSignOut(() => stream.stopIfRunning());
    return () => {
      unregister();
      stream.dispose();
      room.dispose();
      void presence.clear();
    };
  }, [app, stream, room, presence]);

  const { phase, warnings } = useObservable(stream.state);
  const busy = isBusy(phase);
  const status = statusOf(phase);

  const choose = (index: number) => {
    const q = qualityAt(index);
    setQuality(q);
    storeQuality(app.storage, q);
  };

  // The slider and the tick row share one measured width.
  const strip = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = strip.current;
    if (!el) return;
    const measure = () => setWidth(el.getBoundingClientRect().width);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const selected = qualityIndex(quality);

  // A warning that newly arrives is scrolled into view: the room block above may have pushed the
  // banner out of sight.
  const body = useRef<HTMLDivElement>(null);
  const shownWarnings = useRef<Set<string>>(new Set());
  useLayoutEffect(() => {
    const fresh = warnings.filter((w) => !shownWarnings.current.has(w.id));
    shownWarnings.current = new Set(warnings.map((w) => w.id));
    const last = fresh.at(-1);
    if (!last) return;
    const row = body.current?.querySelector(`[data-warning-id="${CSS.escape(last.id)}"]`);
    row?.scrollIntoView({ block: "nearest" });
  }, [warnings]);

  // The Start/Stop button is replaced while a phase changes (a spinner stands in its place in
  // between). Whoever pressed it keeps the keyboard focus on whichever button comes next, unless
  // they moved the focus elsewhere meanwhile.
  const action = useRef<HTMLButtonElement>(null);
  const keepActionFocus = useRef(false);
  useLayoutEffect(() => {
    const el = action.current;
    const lost = document.activeElement === null || document.activeElement === document.body;
    if (el && keepActionFocus.current && lost) el.focus();
  }, [phase.state]);
  const actionProps = (run: () => Promise<void>) => ({
    ref: action,
    type: "button" as const,
    class: "orvel-btn orvel-btn-primary",
    onClick: () => {
      keepActionFocus.current = true;
      void run();
    },
    onBlur: (e: FocusEvent) => {
      if (e.relatedTarget) keepActionFocus.current = false;
    },
  });

  // Dismissing a row hands the focus on to the next row's button, else the previous one's, else
  // the action button, so a keyboard user is not sent back to the top of the page.
  const dismiss = (id: string, button: HTMLButtonElement) => {
    const focusNext = document.activeElement === button;
    const all = Array.from(body.current?.querySelectorAll<HTMLButtonElement>(".warning-dismiss") ?? []);
    const at = all.indexOf(button);
    const next = all[at + 1] ?? all[at - 1] ?? action.current;
    stream.dismissWarning(id);
    if (focusNext) next?.focus();
  };

  return (
    <section class="orvel-section stream-panel">
      <div class="stream-panel-body" ref={body}>
        <DestinationBlock holder={app.destination} signedIn={signedIn} busy={busy} />
        {destination === "room" ? <RoomBlock room={room} /> : null}
        <hr class="orvel-divider" />
        {warnings.length > 0 ? (
          <div class="warning-banner">
            {warnings.map((w) => (
              <div key={w.id} class={"warning-item warning-" + w.category} data-warning-id={w.id}>
                <span class="warning-category">{w.category}</span>
                <span class="warning-message">{w.message}</span>
                <button type="button" class="warning-dismiss" aria-label="Dismiss warning" onClick={(e) => dismiss(w.id, e.currentTarget)}>
                  ×
                </button>
              </div>
            ))}
          </div>
        ) : null}
        <div class="quality-row">
          <span class="quality-label">Quality</span>
          <div ref={strip}>
            <Slider
              min={0}
              max={3}
              step={1}
              value={selected}
              disabled={busy}
              onChange={choose}
              width={width}
              label="Quality"
              valueText={QUALITY_LABELS[quality]}
            />
          </div>
          <div class="quality-ticks" aria-hidden="true">
            {QUALITIES.map((q, i) => {
              const { left, shiftPercent } = tickPlacement(i, QUALITIES.length, width);
              return (
                <span
                  key={q}
                  class={"quality-tick" + (i === selected ? " active" : "")}
                  style={{ left: left + "px", transform: "translateX(-" + shiftPercent + "%)" }}
                >
                  {QUALITY_LABELS[q]}
                </span>
              );
            })}
          </div>
          <p class="quality-hint">Higher quality uses more bandwidth. Reduce quality if playback is not smooth.</p>
        </div>
      </div>
      <div class="action-row">
        <div class="status-row" role="status">
          <span class={"status-dot " + status.dot} />
          <span class="status-text">{status.text}</span>
        </div>
        <div class="action-control">
          {canStart(phase) ? (
            <button {...actionProps(() => stream.start())}>Start streaming</button>
          ) : phase.state === "live" ? (
            <button {...actionProps(() => stream.stop())}>Stop streaming</button>
          ) : (
            <Spinner kind="status-spinner" />
          )}
        </div>
      </div>
    </section>
  );
}
