// Once per launch, shortly after the window opens: ask the updater for a newer version and, if
// the user agrees, install it and start the new version.
import { Cmd, type Bridge } from "../bridge.ts";

export const UPDATE_CHECK_DELAY_MS = 3000;

export interface UpdateRecord {
  available: boolean;
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
}

export function updatePrompt(version: string): string {
  return "Update available: " + version + "\n\nInstall and relaunch now?";
}

export async function runUpdateCheck(bridge: Bridge, confirm: (text: string) => boolean): Promise<void> {
  try {
    const update = await bridge.invoke<UpdateRecord | null>(Cmd.updaterCheck);
    if (!update || !update.available) return;
    console.log("[OrvelStream] update available " + update.version);
    if (!confirm(updatePrompt(update.version))) return;
    await bridge.invoke(Cmd.updaterDownloadAndInstall);
    await bridge.invoke(Cmd.restart);
  } catch (e) {
    console.warn("[OrvelStream] update check failed", e);
  }
}

/** Starts the timer; the returned function cancels it if it has not fired yet. */
export function scheduleUpdateCheck(bridge: Bridge, confirm: (text: string) => boolean): () => void {
  const timer = setTimeout(() => void runUpdateCheck(bridge, confirm), UPDATE_CHECK_DELAY_MS);
  return () => clearTimeout(timer);
}
