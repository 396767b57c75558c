// The hosted service's client: authentication and realtime presence, configured for a desktop
// program whose session lives in the program's key-value store.
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import type { Bridge } from "../bridge.ts";
import { SERVICE_ANON_KEY, SERVICE_URL } from "../config.ts";
import { kvStorage } from "./storage.ts";

/** The key the client keeps its session under: its default, "sb-" + the first label of the
 *  service's host name + "-auth-token". */
export function sessionStorageKey(serviceUrl: string): string {
  return "sb-" + new URL(serviceUrl).hostname.split(".")[0] + "-auth-token";
}

/** `fetchImpl` carries every request the client makes (the page passes one that notes whether the
 *  service answers). */
export function createServiceClient(bridge: Bridge, fetchImpl: typeof fetch = (input, init) => fetch(input, init)): SupabaseClient {
  return createClient(SERVICE_URL, SERVICE_ANON_KEY, {
    auth: {
      persistSession: true,
      autoRefreshToken: true,
      // The page address never carries a session: sign-in is by e-mail code only.
      detectSessionInUrl: false,
      storage: kvStorage(bridge),
      // storageKey stays the client's default: "sb-<first label of the host>-auth-token".
    },
    global: { fetch: fetchImpl },
  });
}
