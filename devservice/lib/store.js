// The stand-in's data: users, rooms and their members, sign-in sessions with their refresh
// tokens, and the secret that signs access tokens. Everything lives in one JSON file that is
// replaced atomically after every change (write a temporary file, flush it, rename it over the
// old one), so a crash or a kill never leaves half a file behind, and a restarted stand-in keeps
// the sessions the program stored.
//
// The file holds the token signing secret, so the folder must be the user's own: Store.open
// refuses a folder owned by someone else or writable by group or others, and a data file that is
// a link, not a plain file, someone else's or open to group or others (StoreError says which and
// how to fix it). The temporary file gets a random name and is created exclusively, never
// through a link.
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

const myUid = () => (typeof process.getuid === "function" ? process.getuid() : null);

// Who may write: "group and others", "group", "others" or null.
function writableBy(mode) {
  const g = (mode & 0o020) !== 0;
  const o = (mode & 0o002) !== 0;
  return g && o ? "group and others" : g ? "group" : o ? "others" : null;
}

const octal = (mode) => `0${(mode & 0o777).toString(8).padStart(3, "0")}`;

// The data folder must be the user's own and writable by nobody else: another user who can
// write there can swap the data file or read the secret through a file of their own.
function checkFolder(dir) {
  let st;
  try {
    st = fs.statSync(dir);
  } catch (e) {
    throw new StoreError(`cannot use the data folder ${dir}: ${e.message}`);
  }
  if (!st.isDirectory()) throw new StoreError(`the data folder ${dir} is not a folder; start with another --data folder`);
  const uid = myUid();
  if (uid !== null && st.uid !== uid) {
    throw new StoreError(`the data folder ${dir} belongs to user ${st.uid}, not to you (user ${uid}): ` +
      "start with a folder of your own (--data DIR)");
  }
  const who = writableBy(st.mode);
  if (who) {
    throw new StoreError(`the data folder ${dir} is writable by ${who} (mode ${octal(st.mode)}), so another user ` +
      `could replace the data file or read the signing secret: make it private with "chmod 700 ${dir}" ` +
      "or start with another --data folder");
  }
}

function linkMessage(file) {
  return `the data file ${file} is a symbolic link; the stand-in reads and writes only a plain file ` +
    "of its own: put the file itself there (or remove the link to start afresh), or start with another --data folder";
}

// An existing data file must be a plain file of the user's, open to nobody else.
function checkFile(file) {
  let st;
  try {
    st = fs.lstatSync(file);
  } catch (e) {
    if (e.code === "ENOENT") return;
    throw new StoreError(`cannot read ${file}: ${e.message}`);
  }
  if (st.isSymbolicLink()) throw new StoreError(linkMessage(file));
  if (!st.isFile()) throw new StoreError(`the data file ${file} is not a plain file; move it away or start with another --data folder`);
  const uid = myUid();
  if (uid !== null && st.uid !== uid) {
    throw new StoreError(`the data file ${file} belongs to user ${st.uid}, not to you (user ${uid}): ` +
      "move it away or start with another --data folder");
  }
  if (st.mode & 0o077) {
    throw new StoreError(`the data file ${file} is open to group or others (mode ${octal(st.mode)}) and holds the ` +
      `signing secret: make it private with "chmod 600 ${file}", or move it away to start afresh with a new secret`);
  }
}

// Writes `text` to a new file in `dir` named `prefix` and random characters, created exclusively
// (never an existing file, never through a link) with mode 0600, and flushed. Returns its path.
export function writeNewFile(dir, prefix, text) {
  const flags = fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW;
  const file = path.join(dir, `${prefix}${crypto.randomBytes(12).toString("base64url")}`);
  const fd = fs.openSync(file, flags, 0o600);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } catch (e) {
    fs.closeSync(fd);
    fs.rmSync(file, { force: true });
    throw e;
  }
  fs.closeSync(fd);
  return file;
}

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
    try {
      fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    } catch (e) {
      throw new StoreError(`cannot create the data folder ${dir}: ${e.message}`);
    }
    checkFolder(dir);
    const file = path.join(dir, FILE_NAME);
    checkFile(file);
    let data;
    let created = false;
    let text = null;
    try {
      // O_NOFOLLOW: a link put there after the check is refused too.
      const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
      try {
        text = fs.readFileSync(fd, "utf8");
      } finally {
        fs.closeSync(fd);
      }
    } catch (e) {
      if (e.code === "ELOOP") throw new StoreError(linkMessage(file));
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
    this.created = false;  // true when open() made the file
  }

  get jwtSecret() {
    return Buffer.from(this.data.jwtSecret, "base64url");
  }

  save() {
    this.#pruneRevokedTokens();
    const text = JSON.stringify(this.data, null, 1) + "\n";
    const tmp = writeNewFile(path.dirname(this.file), `${FILE_NAME}.tmp-`, text);
    try {
      fs.renameSync(tmp, this.file);
    } catch (e) {
      fs.rmSync(tmp, { force: true });
      throw e;
    }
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
