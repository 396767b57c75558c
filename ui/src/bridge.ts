// The page's only way to the program: window.__ORVEL__, injected by the shell before any page
// script runs. Commands resolve with their JSON result or reject with a plain error string.

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface Bridge {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (e: BridgeEvent<T>) => void): Unlisten;
}

declare global {
  interface Window {
    __ORVEL__?: Bridge;
  }
}

/** Stands in when the page runs outside the program: every command fails, no event arrives. */
const absentBridge: Bridge = {
  invoke: () => Promise.reject("the command bridge is not available"),
  listen: () => () => {},
};

export function windowBridge(): Bridge {
  const b = typeof window !== "undefined" ? window.__ORVEL__ : undefined;
  if (!b) return absentBridge;
  return {
    invoke: (name, args) => b.invoke(name, args ?? {}),
    listen: (event, handler) => b.listen(event, handler as (e: BridgeEvent) => void),
  };
}

/** The message of a failure: an error object's text, anything else in its string form (so a
 *  command's error string is used unchanged). */
export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
}

// The program's commands, by name.
export const Cmd = {
  startStream: "start_stream",
  stopStream: "stop_stream",
  setTrayStreaming: "set_tray_streaming",
  kvGet: "kv_get",
  kvSet: "kv_set",
  kvRemove: "kv_remove",
  checkScreenPermission: "check_screen_permission",
  requestScreenPermission: "request_screen_permission",
  openScreenRecordingSettings: "open_screen_recording_settings",
  appVersion: "plugin:app|version",
  openUrl: "plugin:opener|open_url",
  restart: "plugin:process|restart",
  updaterCheck: "plugin:updater|check",
  updaterDownloadAndInstall: "plugin:updater|download_and_install",
  getWhipDestination: "get_whip_destination",
  saveWhipDestination: "save_whip_destination",
  forgetWhipDestination: "forget_whip_destination",
} as const;

// Events the program sends.
export const Evt = {
  trayStart: "tray://start",
  trayStop: "tray://stop",
  streamError: "stream://error",
  streamWarning: "stream://warning",
  streamWarningClear: "stream://warning-clear",
  windowFocus: "window://focus",
} as const;
