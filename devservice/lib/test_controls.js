// Test controls under /__test/, present only when the stand-in runs with --test and answered
// only to loopback callers: read the last code sent to an address, reset the sign-in limits, move
// a user between rooms, set up rooms, inject failures, and look at live inputs and presence.
import { HttpError, readJsonObject, sendJson, sendEmpty } from "./http.js";

const ROOM_CODE_RE = /^[A-Za-z0-9 _./-]{1,64}$/;

export function makeTestControls({ store, auth, failures, liveInputs, getRealtime }) {
  function userFor(emailValue) {
    const email = auth.normaliseEmail(emailValue);
    if (!email) throw new HttpError(400, { error: "email must be an email address" });
    return store.userByEmail(email) || store.createUser(email);
  }

  function publicUser(u) {
    return { id: u.id, email: u.email, displayName: u.displayName ?? null, currentRoom: u.currentRoom ?? null };
  }

  const routes = {
    "GET /codes": (req, res, url) => {
      const email = url.searchParams.get("email");
      const code = auth.lastCodeFor(email);
      if (!code) throw new HttpError(404, { error: `no code was sent to ${email}` });
      sendJson(res, 200, { email: auth.normaliseEmail(email), code });
    },

    // Forgets the sign-in limits' counts (code requests, wrong codes, verifications): for one
    // address with ?email=E, else all. For tests that sign one address in several times a minute.
    "DELETE /sign-in-limits": (req, res, url) => {
      const email = url.searchParams.get("email");
      if (email !== null && !auth.normaliseEmail(email)) throw new HttpError(400, { error: "email must be an email address" });
      auth.resetLimits(email);
      sendEmpty(res, 204);
    },

    // { email, room: code or null }: the user is then in that room (and a member of it).
    "POST /users/current-room": async (req, res) => {
      const body = await readJsonObject(req);
      const user = userFor(body.email);
      if (body.room === null || body.room === undefined || body.room === "") {
        store.updateUser(user.id, { currentRoom: null });
      } else {
        if (!store.room(body.room)) throw new HttpError(404, { error: `no room ${body.room}` });
        store.addMember(body.room, user.id);
        store.updateUser(user.id, { currentRoom: body.room });
      }
      sendJson(res, 200, publicUser(store.userById(user.id)));
    },

    // { email, displayName: text or null }
    "POST /users/display-name": async (req, res) => {
      const body = await readJsonObject(req);
      const user = userFor(body.email);
      if (body.displayName !== null && typeof body.displayName !== "string") throw new HttpError(400, { error: "displayName must be a string or null" });
      store.updateUser(user.id, { displayName: body.displayName });
      sendJson(res, 200, publicUser(store.userById(user.id)));
    },

    // { code, name?, isPublic?, maxUsers?, description?, hostDisplayName?, members?: [email] }
    "POST /rooms": async (req, res) => {
      const body = await readJsonObject(req);
      if (typeof body.code !== "string" || !ROOM_CODE_RE.test(body.code) || body.code === "__proto__") {
        throw new HttpError(400, { error: "code: 1-64 letters, digits, spaces or _ . / -" });
      }
      const room = store.room(body.code) || store.createRoom({ code: body.code });
      for (const field of ["name", "description", "hostDisplayName"]) {
        if (body[field] !== undefined) room[field] = body[field] === null ? null : String(body[field]);
      }
      if (body.isPublic !== undefined) room.isPublic = !!body.isPublic;
      if (body.maxUsers !== undefined) {
        if (body.maxUsers !== null && !(Number.isInteger(body.maxUsers) && body.maxUsers > 0)) throw new HttpError(400, { error: "maxUsers must be a positive whole number or null" });
        room.maxUsers = body.maxUsers;
      }
      for (const email of Array.isArray(body.members) ? body.members : []) {
        const id = userFor(email).id;
        if (!room.members.includes(id)) room.members.push(id);
      }
      store.save();
      sendJson(res, 200, { ...room, members: room.members.map((id) => store.userById(id)?.email ?? id) });
    },

    // { method?, path, status, body?, contentType?, times? }
    "POST /fail": async (req, res) => {
      const body = await readJsonObject(req);
      const status = Number(body.status);
      if (typeof body.path !== "string" || !body.path.startsWith("/")) throw new HttpError(400, { error: "path must be an absolute path such as /functions/v1/api/users/me" });
      if (!Number.isInteger(status) || status < 100 || status > 599) throw new HttpError(400, { error: "status must be an HTTP status" });
      failures.add({
        method: typeof body.method === "string" ? body.method : "*",
        path: body.path,
        status,
        body: typeof body.body === "string" ? body.body : body.body === undefined ? "" : JSON.stringify(body.body),
        contentType: typeof body.contentType === "string" ? body.contentType : null,
        times: Number.isInteger(body.times) && body.times > 0 ? body.times : 1,
      });
      sendJson(res, 200, { pending: failures.list() });
    },

    "DELETE /fail": (req, res) => {
      failures.clear();
      sendEmpty(res, 204);
    },

    "GET /live-inputs": (req, res) => {
      sendJson(res, 200, liveInputs.all().map((i) => ({
        uid: i.uid,
        name: i.name,
        owner: i.ownerEmail,
        roomCode: i.roomCode,
        createdAt: i.createdAt,
        live: !!i.publisher,
        viewers: i.viewers.size,
        endedAt: i.endedAt,
        whep_url: i.whepUrl,
      })));
    },

    "GET /presence": (req, res) => {
      const realtime = getRealtime();
      sendJson(res, 200, realtime ? realtime.snapshot() : []);
    },

    // { topic (without "realtime:"), mode: "no-reply" | "error", reason?, times? }: the next
    // join(s) of that channel go unanswered or are refused.
    "POST /realtime/fail-join": async (req, res) => {
      const body = await readJsonObject(req);
      const realtime = getRealtime();
      if (!realtime) throw new HttpError(503, { error: "realtime is not running" });
      if (typeof body.topic !== "string" || !["no-reply", "error"].includes(body.mode)) {
        throw new HttpError(400, { error: 'topic (text) and mode ("no-reply" or "error") are required' });
      }
      realtime.failNextJoin({
        topic: body.topic,
        mode: body.mode,
        reason: typeof body.reason === "string" ? body.reason : "Join refused by the test controls",
        times: Number.isInteger(body.times) && body.times > 0 ? body.times : 1,
      });
      sendEmpty(res, 204);
    },
  };

  async function handle(req, res, url, rest) {
    const route = routes[`${req.method} ${rest}`];
    if (!route) throw new HttpError(404, { error: "Not found" });
    await route(req, res, url);
  }

  return { handle };
}
