// Realtime over /realtime/v1/websocket as the client library speaks it: Phoenix channel messages
// (protocol 2.0.0: JSON arrays [join_ref, ref, topic, event, payload], and binary broadcast
// pushes; 1.0.0: JSON objects), heartbeats on topic "phoenix", channel join with its config and
// access token, token updates, presence track/untrack with presence_state and presence_diff,
// broadcast, leave, and the close of a socket that stopped sending.
//
// Bounds: MAX_SOCKETS_PER_ADDRESS open sockets per client address (more are refused with 429),
// MAX_CHANNELS_PER_SOCKET channels on one socket (a join beyond is refused), presence records of
// at most MAX_PRESENCE_RECORD bytes. Tokens must be valid and their session not signed out.
import { WebSocketServer } from "ws";
import { TokenError } from "./jwt.js";

const MAX_FRAME = 256 * 1024;
const MAX_PRESENCE_RECORD = 2 * 1024;
const MAX_CHANNELS_PER_SOCKET = 20;
const MAX_SOCKETS_PER_ADDRESS = 50;
const TOPIC_PREFIX = "realtime:";

// "::ffff:127.0.0.1" and "127.0.0.1" are one client address.
function clientAddress(socket) {
  const a = String(socket.remoteAddress || "");
  return a.startsWith("::ffff:") ? a.slice(7) : a;
}

function httpRefusal(socket, status, text, body) {
  const json = JSON.stringify(body);
  socket.end(`HTTP/1.1 ${status} ${text}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(json)}\r\nConnection: close\r\n\r\n${json}`);
}

// Decodes a binary user broadcast push (kind 3):
// kind, join_ref length, ref length, topic length, event length, metadata length, encoding,
// then those texts and the payload (JSON when encoding is 1).
function decodeBinaryBroadcast(buf) {
  if (buf.length < 7 || buf[0] !== 3) throw new Error("unknown binary message kind");
  const [joinRefLen, refLen, topicLen, eventLen, metaLen, encoding] = buf.subarray(1, 7);
  let o = 7;
  const take = (n) => {
    if (o + n > buf.length) throw new Error("truncated binary message");
    const s = buf.subarray(o, o + n).toString("utf8");
    o += n;
    return s;
  };
  const joinRef = take(joinRefLen) || null;
  const ref = take(refLen) || null;
  const topic = take(topicLen);
  const event = take(eventLen);
  const meta = take(metaLen);
  const rest = buf.subarray(o);
  const payload = encoding === 1 ? JSON.parse(rest.toString("utf8")) : { binary: rest.toString("base64") };
  return { join_ref: joinRef, ref, topic, event: "broadcast", payload: { type: "broadcast", event, payload, ...(meta ? { meta: JSON.parse(meta) } : {}) } };
}

export function makeRealtime({ store, tokens, options, cors, presence, log, failures }) {
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME });
  const sockets = new Set();
  const socketsPerAddress = new Map(); // client address -> open sockets
  const joinFailures = []; // { topic, mode, reason, times } from the test controls

  const nameOf = (claims) => (claims && claims.email) || (claims && claims.role === "anon" ? "an anonymous client" : "someone");

  function handleUpgrade(req, socket, head) {
    let url;
    try {
      url = new URL(req.url, "http://localhost");
    } catch {
      return httpRefusal(socket, 400, "Bad Request", { message: "Malformed request target" });
    }
    if (url.pathname !== "/realtime/v1/websocket") return httpRefusal(socket, 404, "Not Found", { message: "Not found" });
    if (!cors.isAllowed(req.headers.origin)) return httpRefusal(socket, 403, "Forbidden", { message: "Origin not allowed" });
    const injected = failures.take("GET", url.pathname);
    if (injected) return httpRefusal(socket, injected.status, "Refused", { message: injected.body || "refused by the test controls" });
    const key = url.searchParams.get("apikey") ?? req.headers.apikey;
    if (!key) return httpRefusal(socket, 401, "Unauthorized", { message: "No API key found in request" });
    if (key !== options.anonKey) return httpRefusal(socket, 401, "Unauthorized", { message: "Invalid API key" });
    const vsn = url.searchParams.get("vsn") || "1.0.0";
    if (vsn !== "1.0.0" && vsn !== "2.0.0") return httpRefusal(socket, 400, "Bad Request", { message: `Unsupported protocol version ${vsn}` });
    const address = clientAddress(socket);
    if ((socketsPerAddress.get(address) || 0) >= MAX_SOCKETS_PER_ADDRESS) {
      log("realtime", `refused a connection from ${address}: it has ${MAX_SOCKETS_PER_ADDRESS} open already`);
      return httpRefusal(socket, 429, "Too Many Requests", { message: `Too many realtime connections from this address (at most ${MAX_SOCKETS_PER_ADDRESS}); close some first` });
    }
    wss.handleUpgrade(req, socket, head, (ws) => onConnection(ws, vsn, address));
  }

  function onConnection(ws, vsn, address) {
    const conn = { ws, vsn, address, lastSeen: Date.now(), members: new Map() }; // topic -> member
    sockets.add(conn);
    socketsPerAddress.set(address, (socketsPerAddress.get(address) || 0) + 1);

    conn.send = (joinRef, ref, topic, event, payload) => {
      if (ws.readyState !== ws.OPEN) return;
      const text = vsn === "2.0.0"
        ? JSON.stringify([joinRef ?? null, ref ?? null, topic, event, payload])
        : JSON.stringify({ join_ref: joinRef ?? null, ref: ref ?? null, topic, event, payload });
      ws.send(text);
    };
    conn.reply = (msg, status, response = {}) => conn.send(msg.join_ref, msg.ref, msg.topic, "phx_reply", { status, response });

    ws.on("message", (data, isBinary) => {
      conn.lastSeen = Date.now();
      let msg;
      try {
        msg = decode(conn, data, isBinary);
      } catch (e) {
        // Not the protocol: say so on the socket's own topic and keep the connection.
        conn.send(null, null, "phoenix", "phx_error", { reason: `malformed message: ${e.message}` });
        return;
      }
      handleMessage(conn, msg).catch((e) => {
        log("realtime", `internal error: ${e && e.stack ? e.stack : e}`);
        conn.reply(msg, "error", { reason: "internal error" });
      });
    });
    ws.on("close", () => dropConnection(conn));
    ws.on("error", () => dropConnection(conn));
  }

  function decode(conn, data, isBinary) {
    if (isBinary) {
      if (conn.vsn !== "2.0.0") throw new Error("binary frames need protocol 2.0.0");
      return decodeBinaryBroadcast(Buffer.isBuffer(data) ? data : Buffer.concat(data));
    }
    const value = JSON.parse(data.toString("utf8"));
    let msg;
    if (conn.vsn === "2.0.0") {
      if (!Array.isArray(value) || value.length !== 5) throw new Error("expected [join_ref, ref, topic, event, payload]");
      const [join_ref, ref, topic, event, payload] = value;
      msg = { join_ref, ref, topic, event, payload };
    } else {
      if (value === null || typeof value !== "object" || Array.isArray(value)) throw new Error("expected {topic, event, payload, ref}");
      msg = { join_ref: value.join_ref ?? null, ref: value.ref ?? null, topic: value.topic, event: value.event, payload: value.payload };
    }
    if (typeof msg.topic !== "string" || typeof msg.event !== "string") throw new Error("topic and event must be texts");
    for (const k of ["join_ref", "ref"]) {
      if (msg[k] !== null && msg[k] !== undefined && typeof msg[k] !== "string") throw new Error(`${k} must be a text or null`);
    }
    if (msg.payload === null || typeof msg.payload !== "object" || Array.isArray(msg.payload)) throw new Error("payload must be an object");
    return msg;
  }

  async function handleMessage(conn, msg) {
    if (msg.topic === "phoenix") {
      if (msg.event === "heartbeat") return conn.reply(msg, "ok");
      return conn.reply(msg, "error", { reason: `unknown event ${msg.event}` });
    }
    if (msg.event === "phx_join") return join(conn, msg);
    const member = conn.members.get(msg.topic);
    if (!member || (msg.join_ref && msg.join_ref !== member.joinRef)) {
      if (msg.event === "phx_leave") {
        conn.reply(msg, "ok");
        conn.send(msg.join_ref, msg.join_ref, msg.topic, "phx_close", {});
        return;
      }
      return conn.reply(msg, "error", { reason: "unmatched topic" });
    }
    switch (msg.event) {
      case "phx_leave": return leave(conn, member, msg);
      case "access_token": return updateToken(conn, member, msg);
      case "presence": return presenceEvent(conn, member, msg);
      case "broadcast": return broadcast(conn, member, msg);
      default: return conn.reply(msg, "error", { reason: `unknown event ${msg.event}` });
    }
  }

  // What a token may do: resolves with claims, or rejects with the reason the hosted service gives.
  async function claimsOf(token) {
    if (token === undefined || token === null || token === "") return { role: "anon" };
    let claims;
    try {
      claims = await tokens.verify(token);
    } catch (e) {
      if (!(e instanceof TokenError)) throw e;
      throw new Error(e.expired ? "InvalidJWTToken: Token has expired" : "InvalidJWTToken: Invalid token");
    }
    // A signed-out session's token is refused although it has not expired yet.
    if (claims.role === "authenticated" && !store.session(claims.session_id)) {
      throw new Error("InvalidJWTToken: Session has ended: sign in again");
    }
    return claims;
  }

  // Private channels are authorised by what the service knows: "room-presence:<code>" belongs to
  // the members of that room; no other private channel exists here.
  function mayJoin(subTopic, isPrivate, claims) {
    if (!isPrivate) return true;
    if (claims.role !== "authenticated") return false;
    const m = /^room-presence:(.+)$/.exec(subTopic);
    return !!m && store.isMember(m[1], claims.sub);
  }

  async function join(conn, msg) {
    const { topic, payload } = msg;
    if (!topic.startsWith(TOPIC_PREFIX) || topic.length === TOPIC_PREFIX.length) {
      return conn.reply(msg, "error", { reason: `topic must start with "${TOPIC_PREFIX}"` });
    }
    const subTopic = topic.slice(TOPIC_PREFIX.length);
    const config = payload.config && typeof payload.config === "object" ? payload.config : {};
    const isPrivate = config.private === true;
    if (Array.isArray(config.postgres_changes) && config.postgres_changes.length > 0) {
      return conn.reply(msg, "error", { reason: "postgres_changes are not available on this service" });
    }
    const injected = takeJoinFailure(subTopic);
    if (injected && injected.mode === "no-reply") return;
    if (injected) return conn.reply(msg, "error", { reason: injected.reason });
    if (!conn.members.has(topic) && conn.members.size >= MAX_CHANNELS_PER_SOCKET) {
      log("realtime", `refused join of ${subTopic}: ${MAX_CHANNELS_PER_SOCKET} channels on one connection already`);
      return conn.reply(msg, "error", { reason: `Too many channels on this connection (at most ${MAX_CHANNELS_PER_SOCKET}); leave one first` });
    }

    let claims;
    try {
      claims = await claimsOf(payload.access_token);
    } catch (e) {
      log("realtime", `refused join of ${subTopic}: ${e.message}`);
      return conn.reply(msg, "error", { reason: e.message });
    }
    if (!mayJoin(subTopic, isPrivate, claims)) {
      log("realtime", `refused join of ${subTopic} by ${nameOf(claims)}: not a member`);
      return conn.reply(msg, "error", { reason: `Unauthorized: You do not have permissions to read from this Channel topic: ${subTopic}` });
    }

    // A second join of the same topic on one socket replaces the first.
    const old = conn.members.get(topic);
    if (old) {
      removeMember(conn, old);
      conn.send(old.joinRef, old.joinRef, topic, "phx_close", {});
    }
    const presenceConfig = config.presence && typeof config.presence === "object" ? config.presence : {};
    const broadcastConfig = config.broadcast && typeof config.broadcast === "object" ? config.broadcast : {};
    const member = {
      conn,
      topic: subTopic,
      wireTopic: topic,
      isPrivate,
      joinRef: msg.join_ref ?? msg.ref,
      claims,
      userId: claims.role === "authenticated" ? claims.sub : null,
      tokenExp: typeof claims.exp === "number" ? claims.exp : null,
      // Presence is keyed by the user (see presence.js); a key the client asks for is not used.
      presenceEnabled: presenceConfig.enabled === true,
      broadcastSelf: broadcastConfig.self === true,
      broadcastAck: broadcastConfig.ack === true,
    };
    conn.members.set(topic, member);
    presence.add(member);
    conn.reply(msg, "ok", { postgres_changes: [] });
    if (member.presenceEnabled) conn.send(member.joinRef, null, topic, "presence_state", presence.state(subTopic, isPrivate));
    log("realtime", `${nameOf(claims)} joined ${subTopic}${isPrivate ? " (private)" : ""}`);
  }

  function takeJoinFailure(subTopic) {
    const i = joinFailures.findIndex((f) => f.topic === subTopic);
    if (i < 0) return null;
    const f = joinFailures[i];
    if (--f.times <= 0) joinFailures.splice(i, 1);
    return f;
  }

  function announce(member, diff) {
    if (!diff) return;
    for (const other of presence.members(member.topic, member.isPrivate)) {
      if (other.presenceEnabled) other.conn.send(other.joinRef, null, other.wireTopic, "presence_diff", diff);
    }
  }

  function removeMember(conn, member) {
    conn.members.delete(member.wireTopic);
    const diff = presence.remove(member);
    // Everyone still in the channel learns that the record is gone.
    for (const other of presence.members(member.topic, member.isPrivate)) {
      if (diff && other.presenceEnabled) other.conn.send(other.joinRef, null, other.wireTopic, "presence_diff", diff);
    }
  }

  function leave(conn, member, msg) {
    removeMember(conn, member);
    conn.reply(msg, "ok");
    conn.send(member.joinRef, member.joinRef, member.wireTopic, "phx_close", {});
    log("realtime", `${nameOf(member.claims)} left ${member.topic}`);
  }

  // Ends a member's channel from the service's side, telling the client why.
  function closeMember(member, message) {
    const { conn } = member;
    removeMember(conn, member);
    conn.send(member.joinRef, null, member.wireTopic, "system", { message, status: "error", extension: "system", channel: member.topic });
    conn.send(member.joinRef, member.joinRef, member.wireTopic, "phx_close", {});
    log("realtime", `closed ${member.topic} for ${nameOf(member.claims)}: ${message}`);
  }

  async function updateToken(conn, member, msg) {
    let claims;
    try {
      claims = await claimsOf(msg.payload.access_token);
    } catch (e) {
      return closeMember(member, e.message);
    }
    if ((member.userId && claims.sub !== member.userId) || !mayJoin(member.topic, member.isPrivate, claims)) {
      return closeMember(member, "Unauthorized: the new access token may not read from this channel");
    }
    member.claims = claims;
    member.tokenExp = typeof claims.exp === "number" ? claims.exp : null;
  }

  function presenceEvent(conn, member, msg) {
    const { event, payload } = msg.payload;
    if (event === "track") {
      if (payload === null || typeof payload !== "object" || Array.isArray(payload)) {
        return conn.reply(msg, "error", { reason: "presence payload must be an object" });
      }
      if (!member.userId) return conn.reply(msg, "error", { reason: "presence needs a signed-in user" });
      if (Buffer.byteLength(JSON.stringify({ ...payload, user_id: member.userId })) > MAX_PRESENCE_RECORD) {
        return conn.reply(msg, "error", { reason: `presence record larger than ${MAX_PRESENCE_RECORD} bytes` });
      }
      const first = !presence.hasRecord(member);
      announce(member, presence.track(member, payload));
      conn.reply(msg, "ok");
      if (first) log("realtime", `${nameOf(member.claims)} is present in ${member.topic}`);
      return;
    }
    if (event === "untrack") {
      const diff = presence.untrack(member);
      announce(member, diff);
      conn.reply(msg, "ok");
      if (diff) log("realtime", `${nameOf(member.claims)} is no longer present in ${member.topic}`);
      return;
    }
    conn.reply(msg, "error", { reason: `unknown presence event ${event}` });
  }

  function broadcast(conn, member, msg) {
    const { event, payload } = msg.payload;
    if (typeof event !== "string") return conn.reply(msg, "error", { reason: "broadcast needs an event name" });
    const out = { type: "broadcast", event, payload: payload ?? {} };
    for (const other of presence.members(member.topic, member.isPrivate)) {
      if (other === member && !member.broadcastSelf) continue;
      other.conn.send(null, null, other.wireTopic, "broadcast", out);
    }
    if (member.broadcastAck) conn.reply(msg, "ok");
  }

  function dropConnection(conn) {
    if (!sockets.has(conn)) return;
    sockets.delete(conn);
    const left = (socketsPerAddress.get(conn.address) || 1) - 1;
    if (left > 0) socketsPerAddress.set(conn.address, left);
    else socketsPerAddress.delete(conn.address);
    for (const member of [...conn.members.values()]) {
      removeMember(conn, member);
      log("realtime", `${nameOf(member.claims)} left ${member.topic} (connection closed)`);
    }
  }

  // Once a second: close sockets that went quiet, and channels whose access token ran out.
  const sweep = setInterval(() => {
    const now = Date.now();
    for (const conn of [...sockets]) {
      if (now - conn.lastSeen > options.heartbeatTimeout * 1000) {
        log("realtime", `closing a connection silent for ${Math.round((now - conn.lastSeen) / 1000)} s`);
        conn.ws.terminate();
        dropConnection(conn);
        continue;
      }
      for (const member of [...conn.members.values()]) {
        if (member.tokenExp !== null && member.tokenExp * 1000 <= now) closeMember(member, "Token has expired");
      }
    }
  }, 1000);
  sweep.unref();

  async function close() {
    clearInterval(sweep);
    for (const conn of sockets) conn.ws.terminate();
    wss.close();
  }

  return {
    handleUpgrade,
    close,
    snapshot: () => presence.snapshot(),
    failNextJoin: (f) => joinFailures.push({ ...f }),
  };
}
