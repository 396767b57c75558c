// The authentication client's storage: the program's key-value store, so the sign-in session
// survives restarts. Reads that fail count as "nothing stored"; writes that fail are reported
// to the client; removals that fail are only logged.
import { Cmd, errorMessage, type Bridge } from "../bridge.ts";

export interface AsyncStorage {
  getItem(key: string): Promise<string | null>;
  setItem(key: string, value: string): Promise<void>;
  removeItem(key: string): Promise<void>;
}

export function kvStorage(bridge: Bridge): AsyncStorage {
  return {
    async getItem(key) {
      try {
        const value = await bridge.invoke<string | null>(Cmd.kvGet, { key });
        return typeof value === "string" ? value : null;
      } catch (e) {
        console.warn("[OrvelStream] kv_get(" + key + ") failed:", e);
        return null;
      }
    },
    async setItem(key, value) {
      try {
        await bridge.invoke(Cmd.kvSet, { key, value });
      } catch (e) {
        console.error("[OrvelStream] kv_set(" + key + ") failed — Supabase may sign out on next launch:", e);
        throw e instanceof Error ? e : new Error(errorMessage(e));
      }
    },
    async removeItem(key) {
      try {
        await bridge.invoke(Cmd.kvRemove, { key });
      } catch (e) {
        console.warn("[OrvelStream] kv_remove(" + key + ") failed:", e);
      }
    },
  };
}
