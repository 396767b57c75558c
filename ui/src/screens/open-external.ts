import { Cmd, type Bridge } from "../bridge.ts";

/** Opens an outside page in the system's browser, never inside the window. */
export function openExternal(bridge: Bridge, url: string): Promise<unknown> {
  return bridge.invoke(Cmd.openUrl, { url });
}
