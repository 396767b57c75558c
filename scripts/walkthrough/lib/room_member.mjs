// Another member of the room, on the service's own client library: signs in, joins the room's
// presence channel and notes every presence record it sees, as the room's other apps do.
import { createClient } from "@supabase/supabase-js";

const CHANNEL_OPTIONS = { config: { private: true, broadcast: { self: false, ack: false } } };

export async function joinRoomAsMember({ serviceUrl, anonKey, email, codes, room }) {
  const store = new Map();
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => { store.set(k, v); }, removeItem: (k) => { store.delete(k); } };
  const supabase = createClient(serviceUrl, anonKey, {
    auth: { storage, persistSession: true, autoRefreshToken: true, detectSessionInUrl: false },
  });
  const since = codes.mark();
  const sent = await supabase.auth.signInWithOtp({ email, options: { shouldCreateUser: true } });
  if (sent.error) throw sent.error;
  const verified = await supabase.auth.verifyOtp({ email, token: await codes.codeFor(email, since), type: "email" });
  if (verified.error) throw verified.error;

  // Every sync, with the time it was seen: a record refreshed by the streamer shows up again.
  const seen = [];
  const channel = supabase.channel(`room-presence:${room}`, CHANNEL_OPTIONS);
  channel.on("presence", { event: "join" }, ({ newPresences }) => {
    for (const { presence_ref, ...record } of newPresences) seen.push({ at: Date.now(), record });
  });
  const status = await new Promise((resolve) => {
    channel.subscribe((s, err) => {
      if (["SUBSCRIBED", "CHANNEL_ERROR", "TIMED_OUT", "CLOSED"].includes(s)) resolve(err ? `${s}: ${err.message}` : s);
    });
  });
  if (status !== "SUBSCRIBED") throw new Error(`the room member could not join the room: ${status}`);
  return {
    seen,
    // The records present now.
    /** @type {() => Array<Record<string, any>>} */
    present: () => Object.values(channel.presenceState()).flat().map(({ presence_ref, ...r }) => r),
    async leave() {
      await supabase.removeAllChannels().catch(() => {});
      await supabase.auth.signOut().catch(() => {});
    },
  };
}
