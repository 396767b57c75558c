// Live inputs: one per "start streaming". Each has a public id (`uid`, in the playback and viewer
// addresses) and a secret publishing key (the unguessable part of its WHIP address, which is the
// credential to publish). Kept in memory: a live input does not outlive the stand-in.
//
// Bounds: each user keeps at most MAX_INPUTS_PER_USER inputs (a new one pushes out that user's own
// oldest idle one, never someone else's; with all of them live the new one is refused), and the
// service at most `maxInputs` (--max-live-inputs, MAX_INPUTS by default: the oldest idle one overall
// goes; with all of them live the new one is refused).
import crypto from "node:crypto";
import { HttpError } from "./http.js";

export const MAX_INPUTS = 500;
export const MAX_INPUTS_PER_USER = 10;

export function makeLiveInputs({ publicUrl, maxInputs = MAX_INPUTS }) {
  const byUid = new Map();
  const byKey = new Map();

  function create({ owner, name, roomCode }) {
    const own = [...byUid.values()].filter((i) => i.ownerId === owner.id);
    if (own.length >= MAX_INPUTS_PER_USER) {
      const idle = own.find((i) => !i.publisher);
      if (!idle) {
        throw new HttpError(429, { error: `You already stream to ${own.length} live inputs, the most one user may have; stop one first` });
      }
      remove(idle);
    }
    if (byUid.size >= maxInputs) {
      // Forget the oldest input that nobody publishes to; with every one live, the service is full.
      const idle = [...byUid.values()].find((i) => !i.publisher);
      if (!idle) {
        throw new HttpError(429, { error: `The service streams to ${byUid.size} live inputs, the most it takes; try again later` });
      }
      remove(idle);
    }
    const uid = crypto.randomBytes(16).toString("hex");
    const key = crypto.randomBytes(32).toString("base64url");
    const input = {
      uid,
      key,
      ownerId: owner.id,
      ownerEmail: owner.email,
      name,
      roomCode,
      createdAt: new Date().toISOString(),
      whipUrl: `${publicUrl}/whip/${key}`,
      whepUrl: `${publicUrl}/whep/${uid}`,
      watchUrl: `${publicUrl}/watch/${uid}`,
      // Set by the media relay while a publisher is connected.
      publisher: null,
      viewers: new Set(),
      endedAt: null,
    };
    byUid.set(uid, input);
    byKey.set(key, input);
    return input;
  }

  function remove(input) {
    byUid.delete(input.uid);
    byKey.delete(input.key);
  }

  return {
    create,
    byUid: (uid) => byUid.get(uid) || null,
    byKey: (key) => byKey.get(key) || null,
    all: () => [...byUid.values()],
  };
}
