// The hosted service's client: authentication and realtime presence, configured for a desktop
// program whose session lives in the program's key-value store.
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import type { Bridge } from '../bridge.ts';
import { SERVICE_ANON_KEY, SERVICE_URL } from '../config.ts';
import { kvStorage } from './storage.ts';

export function createServiceClient(bridge: Bridge): SupabaseClient {
  return createClient(SERVICE_URL, SERVICE_ANON_KEY, {
    auth: {
      persistSession: true,
      autoRefreshToken: true,
      // The page address never carries a session: sign-in is by e-mail code only.
      detectSessionInUrl: false,
      storage: kvStorage(bridge),
      // storageKey stays the client's default: "sb-<first label of the host>-auth-token".
    },
  });
}
