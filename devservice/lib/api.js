// The Orvel API under /functions/v1/api: who the user is and which room they are in, a room's
// details, and new live inputs for streaming.
import { HttpError, readJsonObject, sendJson, bearerToken } from "./http.js";
import { TokenError } from "./jwt.js";

const MAX_STREAM_NAME = 200;

export function makeApi({ store, tokens, presence, liveInputs, log }) {
  // The hosted functions sit behind a gateway that checks the bearer token before the function
  // runs; its refusals look like this.
  async function signedInUser(req) {
    const token = bearerToken(req);
    if (!token) throw new HttpError(401, { code: 401, message: "Missing authorization header" });
    let claims;
    try {
      claims = await tokens.verify(token);
    } catch (e) {
      if (!(e instanceof TokenError)) throw e;
      throw new HttpError(401, { code: 401, message: "Invalid JWT" });
    }
    if (claims.role !== "authenticated") throw new HttpError(401, { error: "Sign-in required" });
    // A token outlives its session's sign-out by up to its lifetime; the session decides.
    if (!store.session(claims.session_id)) throw new HttpError(401, { code: 401, message: "Session has ended: sign in again" });
    const user = store.userById(claims.sub);
    if (!user) throw new HttpError(401, { error: "Unknown user" });
    return user;
  }

  async function me(req, res) {
    const user = await signedInUser(req);
    sendJson(res, 200, { id: user.id, email: user.email, displayName: user.displayName ?? null, currentRoom: user.currentRoom ?? null });
  }

  async function room(req, res, code) {
    const user = await signedInUser(req);
    const r = store.room(code);
    // A private room is only shown to its members; to anyone else it does not exist.
    if (!r || (!r.isPublic && !r.members.includes(user.id))) throw new HttpError(404, { error: `Room ${code} not found` });
    sendJson(res, 200, {
      roomCode: r.code,
      roomName: r.name,
      activeUsers: presence.activeUsers(r.code),
      maxUsers: r.maxUsers ?? null,
      isPublic: !!r.isPublic,
      host: r.hostDisplayName ? { displayName: r.hostDisplayName } : {},
      description: r.description ?? undefined,
    });
  }

  async function startStream(req, res) {
    const user = await signedInUser(req);
    const body = await readJsonObject(req);
    if (body.name !== undefined && body.name !== null && typeof body.name !== "string") {
      throw new HttpError(400, { error: "name must be a string" });
    }
    const name = typeof body.name === "string" ? body.name.trim().slice(0, MAX_STREAM_NAME) : "";
    const input = liveInputs.create({ owner: user, name, roomCode: user.currentRoom ?? null });
    log("media", `live input ${input.uid} created for ${user.email}${name ? ` ("${name}")` : ""}; watch it at ${input.watchUrl}`);
    sendJson(res, 200, { uid: input.uid, whip_url: input.whipUrl, whep_url: input.whepUrl });
  }

  // Handles a request whose path starts with /functions/v1/api; `rest` is the path after it.
  async function handle(req, res, url, rest) {
    if (rest === "/users/me") {
      if (req.method !== "GET") throw new HttpError(405, { error: "Use GET" }, { Allow: "GET" });
      return me(req, res);
    }
    if (rest === "/streams/start") {
      if (req.method !== "POST") throw new HttpError(405, { error: "Use POST" }, { Allow: "POST" });
      return startStream(req, res);
    }
    const m = /^\/rooms\/([^/]+)$/.exec(rest);
    if (m) {
      if (req.method !== "GET") throw new HttpError(405, { error: "Use GET" }, { Allow: "GET" });
      let code;
      try {
        code = decodeURIComponent(m[1]);
      } catch {
        throw new HttpError(400, { error: "Malformed room code" });
      }
      return room(req, res, code);
    }
    throw new HttpError(404, { error: "Not found" });
  }

  return { handle };
}
