// The signed-in user's screen: their room, the stream's phase and health, the quality and the
// Start/Stop button. Leaving it (sign-out) stops whatever streams.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Slider } from '../kit/Slider.tsx';
import { tickPlacement } from '../kit/slider-math.ts';
import { Spinner } from '../kit/Spinner.tsx';
import { PresenceHolder } from '../state/presence.ts';
import {
  QUALITIES,
  QUALITY_LABELS,
  qualityAt,
  qualityIndex,
  readStoredQuality,
  storeQuality,
  type Quality,
} from '../state/quality.ts';
import { RoomHolder } from '../state/room.ts';
import { isBusy, statusOf, StreamController } from '../state/stream.ts';
import type { App } from './app.ts';
import { RoomBlock } from './RoomBlock.tsx';
import { useObservable } from './use-holder.ts';

export function StreamPanel({ app }: { app: App }) {
  const sessionState = useObservable(app.session.state);
  const [quality, setQuality] = useState<Quality>(() => readStoredQuality(app.storage));

  // The newest session and quality, for sequences started by tray events.
  const latest = useRef({ sessionState, quality });
  latest.current = { sessionState, quality };

  const [parts] = useState(() => {
    const room = new RoomHolder(app.api);
    const presence = new PresenceHolder(app.realtime);
    const stream = new StreamController({
      bridge: app.bridge,
      api: app.api,
      presence,
      room,
      session: () => latest.current.sessionState,
      quality: () => latest.current.quality,
    });
    return { room, presence, stream };
  });
  const { room, presence, stream } = parts;

  useEffect(() => {
    room.setAuthState(sessionState.state);
  }, [room, sessionState.state]);

  useEffect(
    () => () => {
      stream.dispose();
      room.dispose();
      void presence.clear();
    },
    [stream, room, presence],
  );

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

  return (
    <section class="orvel-section stream-panel">
      <RoomBlock room={room} />
      <hr class="orvel-divider" />
      <div class="status-row">
        <span class={'status-dot ' + status.dot} />
        <span class="status-text">{status.text}</span>
      </div>
      {warnings.length > 0 ? (
        <div class="warning-banner">
          {warnings.map((w) => (
            <div key={w.id} class={'warning-item warning-' + w.category} data-warning-id={w.id}>
              <span class="warning-category">{w.category}</span>
              <span class="warning-message">{w.message}</span>
              <button type="button" class="warning-dismiss" aria-label="Dismiss warning" onClick={() => stream.dismissWarning(w.id)}>
                ×
              </button>
            </div>
          ))}
        </div>
      ) : null}
      <div class="quality-row">
        <span class="quality-label">Quality</span>
        <div ref={strip}>
          <Slider min={0} max={3} step={1} value={selected} disabled={busy} onChange={choose} width={width} />
        </div>
        <div class="quality-ticks">
          {QUALITIES.map((q, i) => {
            const { left, shiftPercent } = tickPlacement(i, QUALITIES.length, width);
            return (
              <span
                key={q}
                class={'quality-tick' + (i === selected ? ' active' : '')}
                style={{ left: left + 'px', transform: 'translateX(-' + shiftPercent + '%)' }}
              >
                {QUALITY_LABELS[q]}
              </span>
            );
          })}
        </div>
        <p class="quality-hint">Higher quality uses more bandwidth. Reduce quality if playback is not smooth.</p>
      </div>
      <div class="action-row">
        {phase.state === 'idle' || phase.state === 'error' ? (
          <button type="button" class="orvel-btn orvel-btn-primary" onClick={() => void stream.start()}>
            Start streaming
          </button>
        ) : phase.state === 'live' ? (
          <button type="button" class="orvel-btn orvel-btn-primary" onClick={() => void stream.stop()}>
            Stop streaming
          </button>
        ) : (
          <Spinner kind="status-spinner" />
        )}
      </div>
    </section>
  );
}
