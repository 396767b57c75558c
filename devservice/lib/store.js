// The stand-in's data: users, rooms and their members, sign-in sessions with their refresh
// tokens, and the secret that signs access tokens. Everything lives in one JSON file that is
// replaced atomically after every change (write a temporary file, flush it, rename it over the
// old one), so a crash or a kill never leaves half a file behind, and a restarted stand-in keeps
// the sessions the program stored.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

const FILE_NAME = "devservice.json";
const FORMAT = 1;
// Used refresh tokens are kept a while so that a late reuse is recognised as such.
const REVOKED_TOKEN_KEEP_MS = 24 * 3600 * 1000;

export const DEMO_ROOM = {
  code: "DEMO",
  name: "Demo room",
  isPublic: true,
  maxUsers: 10,
  description: "The room every new member starts in. Stream here and watch it from the viewer page.",
  hostDisplayName: "Orvel Demo Host",
};

export class StoreError extends Error {}

function freshData() {
  const now = new Date().toISOString();
  return {
    format: FORMAT,
    jwtSecret: crypto.randomBytes(32).toString("base64url"),
    users: {},
    rooms: {
      [DEMO_ROOM.code]: { ...DEMO_ROOM, members: [], createdAt: now },
    },
    sessions: {},
    refreshTokens: {},
  };
}

function checkShape(data, file) {
  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  if (!isObject(data) || data.format !== FORMAT || typeof data.jwtSecret !== "string" ||
      !isObject(data.users) || !isObject(data.rooms) || !isObject(data.sessions) || !isObject(data.refreshTokens)) {
    throw new StoreError(`${file} is not a data file of this stand-in (format ${FORMAT}); move it away or start with another --data folder`);
  }
}

export class Store {
  // Opens (or creates) the data file in `dir`.
  static open(dir) {
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    const file = path.join(dir, FILE_NAME);
    let data;
    let created = false;
    let text = null;
    try {
      text = fs.readFileSync(file, "utf8");
    } catch (e) {
      if (e.code !== "ENOENT") throw new StoreError(`cannot read ${file}: ${e.message}`);
    }
    if (text === null) {
      data = freshData();
      created = true;
    } else {
      try {
        data = JSON.parse(text);
      } catch (e) {
        throw new StoreError(`${file} is not valid JSON (${e.message}); it was left untouched`);
      }
      checkShape(data, file);
    }
    const store = new Store(file, data);
    store.created = created;
    if (created) store.save();
    return store;
  }

  constructor(file, data) {
    this.file = file;
    this.data = data;
  }

  get jwtSecret() {
    return Buffer.from(this.data.jwtSecret, "base64url");
  }

  save() {
    this.#pruneRevokedTokens();
    const tmp = `${this.file}.tmp-${process.pid}`;
    const text = JSON.stringify(this.data, null, 1) + "\n";
    const fd = fs.openSync(tmp, "w", 0o600);
    try {
      fs.writeSync(fd, text);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, this.file);
    try {
      const dirFd = fs.openSync(path.dirname(this.file), "r");
      try { fs.fsyncSync(dirFd); } finally { fs.closeSync(dirFd); }
    } catch {
      // Some file systems cannot sync a directory; the rename itself is still atomic.
    }
  }

  #pruneRevokedTokens() {
    const cutoff = Date.now() - REVOKED_TOKEN_KEEP_MS;
    for (const [token, t] of Object.entries(this.data.refreshTokens)) {
      if (t.revokedAt && Date.parse(t.revokedAt) < cutoff) delete this.data.refreshTokens[token];
    }
  }

  counts() {
    return {
      users: Object.keys(this.data.users).length,
      rooms: Object.keys(this.data.rooms).length,
      sessions: Object.keys(this.data.sessions).length,
    };
  }

  // ---- users

  userById(id) {
    return Object.prototype.hasOwnProperty.call(this.data.users, id) ? this.data.users[id] : null;
  }

  userByEmail(email) {
    return Object.values(this.data.users).find((u) => u.email === email) || null;
  }

  // A new user is a member of the demo room and is in it.
  createUser(email) {
    const now = new Date().toISOString();
    const user = {
      id: crypto.randomUUID(),
      email,
      displayName: email.split("@")[0],
      currentRoom: null,
      createdAt: now,
      updatedAt: now,
      confirmedAt: null,
      lastSignInAt: null,
    };
    this.data.users[user.id] = user;
    const demo = this.room(DEMO_ROOM.code);
    if (demo) {
      if (!demo.members.includes(user.id)) demo.members.push(user.id);
      user.currentRoom = demo.code;
    }
    this.save();
    return user;
  }

  updateUser(id, changes) {
    const user = this.userById(id);
    if (!user) return null;
    Object.assign(user, changes, { updatedAt: new Date().toISOString() });
    this.save();
    return user;
  }

  // ---- rooms

  room(code) {
    return typeof code === "string" && Object.prototype.hasOwnProperty.call(this.data.rooms, code) ? this.data.rooms[code] : null;
  }

  createRoom({ code, name = code, isPublic = false, maxUsers = null, description = null, hostDisplayName = null }) {
    if (typeof code !== "string" || code === "" || code === "__proto__") throw new StoreError("invalid room code");
    const room = { code, name, isPublic, maxUsers, description, hostDisplayName, members: [], createdAt: new Date().toISOString() };
    this.data.rooms[code] = room;
    this.save();
    return room;
  }

  isMember(code, userId) {
    const room = this.room(code);
    return !!room && room.members.includes(userId);
  }

  addMember(code, userId) {
    const room = this.room(code);
    if (room && !room.members.includes(userId)) {
      room.members.push(userId);
      this.save();
    }
  }

  // ---- sessions and refresh tokens

  session(id) {
    return typeof id === "string" && Object.prototype.hasOwnProperty.call(this.data.sessions, id) ? this.data.sessions[id] : null;
  }

  refreshToken(token) {
    return typeof token === "string" && Object.prototype.hasOwnProperty.call(this.data.refreshTokens, token) ? this.data.refreshTokens[token] : null;
  }

  // Starts a session for a user; returns it with its first refresh token.
  createSession(userId) {
    const now = new Date().toISOString();
    const session = { id: crypto.randomUUID(), userId, createdAt: now, refreshedAt: now };
    this.data.sessions[session.id] = session;
    const token = this.#addRefreshToken(session.id, null);
    this.save();
    return { session, refreshToken: token };
  }

  // Marks `token` used and issues its successor in the same session.
  rotateRefreshToken(token) {
    const old = this.refreshToken(token);
    const now = new Date().toISOString();
    old.revoked = true;
    old.revokedAt = now;
    const next = this.#addRefreshToken(old.sessionId, token);
    this.data.sessions[old.sessionId].refreshedAt = now;
    this.save();
    return next;
  }

  // The newest unused refresh token of a session (what a reuse within the grace interval gets).
  activeRefreshToken(sessionId) {
    const newest = Object.entries(this.data.refreshTokens)
      .filter(([, t]) => t.sessionId === sessionId && !t.revoked)
      .sort(([, a], [, b]) => Date.parse(b.createdAt) - Date.parse(a.createdAt))[0];
    return newest ? newest[0] : null;
  }

  // Ends sessions (and so their refresh tokens): one, or all of a user's, optionally but one.
  deleteSessions({ sessionId = null, userId = null, exceptSessionId = null }) {
    const doomed = Object.values(this.data.sessions).filter((s) =>
      (sessionId !== null ? s.id === sessionId : s.userId === userId) && s.id !== exceptSessionId);
    for (const s of doomed) delete this.data.sessions[s.id];
    const ids = new Set(doomed.map((s) => s.id));
    for (const [token, t] of Object.entries(this.data.refreshTokens)) {
      if (ids.has(t.sessionId)) delete this.data.refreshTokens[token];
    }
    if (doomed.length) this.save();
    return doomed.length;
  }

  #addRefreshToken(sessionId, parent) {
    const token = crypto.randomBytes(16).toString("base64url");
    this.data.refreshTokens[token] = { sessionId, parent, revoked: false, createdAt: new Date().toISOString(), revokedAt: null };
    return token;
  }
}
