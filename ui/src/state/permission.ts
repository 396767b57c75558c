// Whether the program may capture the screen: asked at start and again whenever the window gets
// the keyboard focus back (the user may have changed it in the system's settings meanwhile).
import { Cmd, Evt, type Bridge } from "../bridge.ts";
import { Observable } from "./observable.ts";

export interface PermissionState {
  screenRecording: boolean;
  loaded: boolean;
}

/** After a request, the answer is looked at twice: the system may take a moment to apply it. */
export const RECHECK_AFTER_REQUEST_MS = [500, 2000] as const;

export class PermissionHolder {
  readonly state = new Observable<PermissionState>({ screenRecording: false, loaded: false });
  private disposed = false;
  private unlistenFocus: (() => void) | null = null;
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();

  constructor(private readonly bridge: Bridge) {}

  start(): void {
    this.unlistenFocus = this.bridge.listen<{ focused?: boolean }>(Evt.windowFocus, (e) => {
      if (e.payload && e.payload.focused === true) void this.refresh();
    });
    void this.refresh();
  }

  dispose(): void {
    this.disposed = true;
    this.unlistenFocus?.();
    this.unlistenFocus = null;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
  }

  async refresh(): Promise<void> {
    try {
      const granted = await this.bridge.invoke<boolean>(Cmd.checkScreenPermission);
      if (this.disposed) return;
      this.state.set({ screenRecording: granted === true, loaded: true });
    } catch (e) {
      if (this.disposed) return;
      console.warn("check_screen_permission failed", e);
      this.state.update({ loaded: true });
    }
  }

  async request(): Promise<void> {
    try {
      await this.bridge.invoke(Cmd.requestScreenPermission);
    } catch (e) {
      console.warn("request_screen_permission failed", e);
    }
    if (this.disposed) return;
    for (const delay of RECHECK_AFTER_REQUEST_MS) {
      const t = setTimeout(() => {
        this.timers.delete(t);
        void this.refresh();
      }, delay);
      this.timers.add(t);
    }
  }

  async openSettings(): Promise<void> {
    try {
      await this.bridge.invoke(Cmd.openScreenRecordingSettings);
    } catch (e) {
      console.warn("open_screen_recording_settings failed", e);
    }
  }
}
