// The stream panel's logic: the phase of the one stream, its warnings, the start and stop
// sequences, the program's events and the tray mirror.
import { Cmd, Evt, errorMessage, type Bridge } from "../bridge.ts";
import type { LiveInput, MeResponse } from "../service/api.ts";
import { redactAddress } from "../service/redact.ts";
import { ownServerError, type DestinationChoice } from "./destination.ts";
import { Observable } from "./observable.ts";
import type { Quality } from "./quality.ts";
import { addWarning, asWarning, removeWarning, type StreamWarning } from "./warnings.ts";

export type StreamPhase =
  | { state: "idle" }
  | { state: "starting" }
  | { state: "live"; whepUrl: string }
  | { state: "stopping" }
  | { state: "error"; message: string };

export type StreamStateName = StreamPhase["state"];

export interface StreamPanelState {
  phase: StreamPhase;
  warnings: StreamWarning[];
}

export function isBusy(phase: StreamPhase): boolean {
  return phase.state === "starting" || phase.state === "live" || phase.state === "stopping";
}

export interface StatusView {
  dot: "tertiary" | "accent" | "success" | "danger";
  text: string;
}

export function statusOf(phase: StreamPhase): StatusView {
  switch (phase.state) {
    case "idle":
      return { dot: "tertiary", text: "Idle" };
    case "starting":
      return { dot: "accent", text: "Starting…" };
    case "live":
      return { dot: "success", text: "Live" };
    case "stopping":
      return { dot: "accent", text: "Stopping…" };
    case "error":
      return { dot: "danger", text: "Error: " + phase.message };
  }
}

export const NOT_SIGNED_IN = "Not signed in.";
export const NO_ROOM = "Join a room before starting a stream.";
export const STOPPED_UNEXPECTEDLY = "Streaming stopped unexpectedly.";
export const DEFAULT_STREAM_NAME = "OrvelStream";

export interface StreamDeps {
  bridge: Bridge;
  api: { getMe(): Promise<MeResponse>; startLiveInput(name: string): Promise<LiveInput> };
  presence: { publish(whepUrl: string, roomCode: string, displayName: string | null): Promise<void>; clear(): Promise<void> };
  room: { refresh(): Promise<void> | void };
  /** Read at the moment a sequence runs, so tray events see the newest session and quality. */
  session: () => { accessToken: string | null; email: string | null };
  quality: () => Quality;
  /** Where a start sends the stream; the room when not given. */
  destination?: () => DestinationChoice;
}

/** Thrown into a start sequence whose panel went away, so it undoes what it began. */
class PanelClosed extends Error {
  constructor() {
    super("the stream panel was closed");
  }
}

/** Thrown into a start sequence that a stop or a fatal error overtook: it goes no further, and the
 *  one that overtook it undoes what it began. */
class Overtaken extends Error {
  constructor() {
    super("a stop or an error came first");
  }
}

/** One run of the start sequence. */
interface StartRun {
  overtaken: boolean;
  /** Set when `start_stream` is called; `backendAnswered` settles when it answers. Whoever
   *  overtakes a run that called it waits for that answer, so the stop it then sends reaches the
   *  session that start stored. */
  backendCalled: boolean;
  backendAnswered: Promise<void>;
}

/** Whether a start may begin: a start (from the tray too) while one runs, while live or while
 *  stopping is ignored. */
export function canStart(phase: StreamPhase): boolean {
  return phase.state === "idle" || phase.state === "error";
}

export class StreamController {
  readonly state = new Observable<StreamPanelState>({ phase: { state: "idle" }, warnings: [] });
  private readonly unlisten: Array<() => void> = [];
  private disposed = false;
  private run: StartRun | null = null;
  /** What a stop or an error left to finish in the background (the backend stop after an
   *  overtaken start, the presence clear); the next start waits for it. */
  private undoing: Promise<void> = Promise.resolve();
  private stopping: Promise<void> | null = null;
  /** Where the newest start sent the stream: its errors are read for it, and only the room has a
   *  room block to refresh. */
  private target: DestinationChoice = "room";

  constructor(private readonly deps: StreamDeps) {
    this.mirrorToTray("idle");
    const { bridge } = deps;
    this.unlisten.push(
      bridge.listen(Evt.trayStart, () => void this.start()),
      bridge.listen(Evt.trayStop, () => void this.stop()),
      bridge.listen<unknown>(Evt.streamError, (e) => this.onBackendError(e.payload)),
      bridge.listen<unknown>(Evt.streamWarning, (e) => this.onWarning(e.payload)),
      bridge.listen<unknown>(Evt.streamWarningClear, (e) => {
        if (typeof e.payload === "string") this.setWarnings(removeWarning(this.state.get().warnings, e.payload));
      }),
    );
  }

  /** The panel goes away: no more events, and whatever runs in the program is stopped. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    for (const u of this.unlisten.splice(0)) u();
    this.deps.bridge.invoke(Cmd.stopStream).catch(() => {});
  }

  dismissWarning(id: string): void {
    this.setWarnings(removeWarning(this.state.get().warnings, id));
  }

  async start(): Promise<void> {
    if (this.disposed || !canStart(this.state.get().phase)) return;
    const session = this.deps.session();
    this.target = this.deps.destination?.() ?? "room";
    if (this.target === "room" && !session.accessToken) {
      this.setPhase({ state: "error", message: NOT_SIGNED_IN });
      return;
    }
    this.setWarnings([]);
    this.setPhase({ state: "starting" });
    let answered!: () => void;
    const run: StartRun = { overtaken: false, backendCalled: false, backendAnswered: new Promise<void>((r) => (answered = r)) };
    this.run = run;
    try {
      if (this.target === "room") await this.runStart(run, session, answered);
      else await this.runOwnServerStart(run, answered);
    } finally {
      answered();
      if (this.run === run) this.run = null;
    }
  }

  private async runStart(run: StartRun, session: { accessToken: string | null; email: string | null }, answered: () => void) {
    const { bridge, api, presence, room } = this.deps;
    const step = () => {
      if (this.disposed) throw new PanelClosed();
      if (run.overtaken) throw new Overtaken();
    };
    try {
      await this.undoing;
      step();
      const me = await api.getMe();
      step();
      const roomCode = me.currentRoom;
      if (!roomCode) {
        this.setPhase({ state: "error", message: NO_ROOM });
        void room.refresh();
        return;
      }
      const live = await api.startLiveInput(me.displayName || session.email || DEFAULT_STREAM_NAME);
      step();
      // The WHIP address carries the publishing credential: only its origin is logged.
      console.log("[OrvelStream] live input", live.uid, "whip=", redactAddress(live.whip_url), "whep=", live.whep_url);
      run.backendCalled = true;
      try {
        await bridge.invoke(Cmd.startStream, {
          args: { access_token: session.accessToken, whip_url: live.whip_url, quality: this.deps.quality() },
        });
      } finally {
        answered();
      }
      step();
      await presence.publish(live.whep_url, roomCode, me.displayName || null);
      step();
      this.setPhase({ state: "live", whepUrl: live.whep_url });
    } catch (e) {
      // Overtaken by a stop or an error: that one's phase stands and it undoes the start, even if
      // the start failed on its own meanwhile.
      if (run.overtaken && !this.disposed) return;
      const message = errorMessage(e);
      if (!(e instanceof PanelClosed)) console.error("[OrvelStream] start failed", message);
      this.setPhase({ state: "error", message });
      try {
        await bridge.invoke(Cmd.stopStream);
      } catch {
        // the failure above is the one to show
      }
      await presence.clear();
    }
  }

  /** The start to the user's own WHIP server: the program fills in its address and token; there
   *  is no live input to ask for and no presence to announce. */
  private async runOwnServerStart(run: StartRun, answered: () => void) {
    const { bridge } = this.deps;
    try {
      await this.undoing;
      if (this.disposed) throw new PanelClosed();
      if (run.overtaken) throw new Overtaken();
      run.backendCalled = true;
      try {
        await bridge.invoke(Cmd.startStream, {
          args: { access_token: "", whip_url: "", quality: this.deps.quality(), destination: "whip_server" },
        });
      } finally {
        answered();
      }
      if (this.disposed) throw new PanelClosed();
      if (run.overtaken) throw new Overtaken();
      this.setPhase({ state: "live", whepUrl: "" });
    } catch (e) {
      if (run.overtaken && !this.disposed) return;
      // The program's text is free of the address and token; the panel says it in words.
      const message = errorMessage(e);
      if (!(e instanceof PanelClosed)) console.error("[OrvelStream] start failed", message);
      this.setPhase({ state: "error", message: ownServerError(message) });
      try {
        await bridge.invoke(Cmd.stopStream);
      } catch {
        // the failure above is the one to show
      }
    }
  }

  /** Marks the start under way (if any) as overtaken; settles once it can no longer start the
   *  backend: at once when it has not asked the backend yet (it stops before it would), else when
   *  `start_stream` answers. */
  private overtakeStart(): Promise<void> {
    const run = this.run;
    if (!run) return Promise.resolve();
    run.overtaken = true;
    return run.backendCalled ? run.backendAnswered : Promise.resolve();
  }

  stop(): Promise<void> {
    const stopping = this.runStop();
    this.stopping = stopping;
    void stopping.finally(() => {
      if (this.stopping === stopping) this.stopping = null;
    });
    return stopping;
  }

  /** For a sign-out: stops the stream if one starts, runs or is stopping, and waits for that. */
  async stopIfRunning(): Promise<void> {
    const { state } = this.state.get().phase;
    if (state === "stopping" && this.stopping) await this.stopping;
    else if (state === "starting" || state === "live") await this.stop();
  }

  private async runStop(): Promise<void> {
    const { bridge, presence, room } = this.deps;
    this.setPhase({ state: "stopping" });
    // A start under way goes no further; if it already asked the backend, its answer is awaited
    // so that the stop below reaches the session it stored.
    await this.overtakeStart();
    try {
      await bridge.invoke(Cmd.stopStream);
    } catch (e) {
      console.warn("stop_stream failed", e);
    }
    // The phase follows the backend; leaving the room's channel (bounded) finishes meanwhile.
    this.undoLater(presence.clear());
    this.setWarnings([]);
    this.setPhase({ state: "idle" });
    if (this.target === "room") void room.refresh();
  }

  private undoLater(work: Promise<void>): void {
    const before = this.undoing;
    this.undoing = Promise.all([before, work.catch(() => {})]).then(() => {});
  }

  private onBackendError(payload: unknown): void {
    const message = typeof payload === "string" && payload !== "" ? payload : STOPPED_UNEXPECTEDLY;
    console.error("[OrvelStream] backend stream error:", message);
    this.setPhase({ state: "error", message: this.target === "room" ? message : ownServerError(message) });
    this.setWarnings([]);
    // After a start under way has had the backend's answer, so that the stop reaches the session
    // that start stored.
    const { bridge, presence } = this.deps;
    this.undoLater(
      this.overtakeStart()
        .then(() => bridge.invoke(Cmd.stopStream))
        .catch(() => {})
        .then(() => presence.clear()),
    );
  }

  private onWarning(payload: unknown): void {
    const w = asWarning(payload);
    if (!w) return;
    console.warn("[OrvelStream] stream warning [" + w.category + "] " + w.id + ": " + w.message);
    this.setWarnings(addWarning(this.state.get().warnings, w));
  }

  private setPhase(phase: StreamPhase): void {
    if (this.disposed) return;
    const before = this.state.get().phase.state;
    this.state.update({ phase });
    if (phase.state !== before) this.mirrorToTray(phase.state);
  }

  private setWarnings(warnings: StreamWarning[]): void {
    if (this.disposed || warnings === this.state.get().warnings) return;
    this.state.update({ warnings });
  }

  private mirrorToTray(state: StreamStateName): void {
    this.deps.bridge.invoke(Cmd.setTrayStreaming, { state }).catch(() => {});
  }
}
