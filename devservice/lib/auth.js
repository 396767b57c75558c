// Sign-in under /auth/v1, as the hosted authentication answers its client library: e-mail
// one-time codes (request with user creation, verify as type "email"), the refresh-token grant
// with rotation, sign-out, and the current user. Code requests and verifications are limited
// (sign_in_limits.js); refusals are 429 answers in the hosted service's shape that say when to
// try again.
import crypto from "node:crypto";
import { HttpError, readJsonObject, sendJson, sendEmpty, bearerToken } from "./http.js";
import { TokenError } from "./jwt.js";
import { makeSignInLimits, waitText } from "./sign_in_limits.js";

const API_VERSION_HEADER = "x-supabase-api-version";
const API_VERSION = "2024-01-01";
const MAX_WRONG_CODES = 5;
const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// An error in the hosted authentication's shape. Clients that announce API version 2024-01-01
// get { code, message }; older ones { code: status, error_code, msg }.
export class AuthError extends Error {
  constructor(status, code, message, { retryAfterMs = null } = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.retryAfterMs = retryAfterMs;
  }
}

function authErrorAnswer(req, error) {
  const body = apiVersionOf(req) >= API_VERSION
    ? { code: error.code, message: error.message }
    : { code: error.status, error_code: error.code, msg: error.message };
  const headers = { "X-Supabase-Api-Version": API_VERSION };
  if (error.retryAfterMs !== null) headers["Retry-After"] = String(Math.max(1, Math.ceil(error.retryAfterMs / 1000)));
  return new HttpError(error.status, body, headers);
}

function apiVersionOf(req) {
  const v = req.headers[API_VERSION_HEADER];
  return typeof v === "string" && /^\d{4}-\d{2}-\d{2}$/.test(v) ? v : "";
}

function normaliseEmail(value) {
  if (typeof value !== "string") return null;
  const email = value.trim().toLowerCase();
  return email.length <= 254 && EMAIL_RE.test(email) ? email : null;
}

// The user record as the client library expects it.
export function userJson(user) {
  const confirmed = user.confirmedAt;
  return {
    id: user.id,
    aud: "authenticated",
    role: "authenticated",
    email: user.email,
    email_confirmed_at: confirmed,
    phone: "",
    confirmed_at: confirmed,
    last_sign_in_at: user.lastSignInAt,
    app_metadata: { provider: "email", providers: ["email"] },
    user_metadata: { email: user.email, email_verified: !!confirmed, phone_verified: false, sub: user.id },
    identities: [
      {
        identity_id: crypto.createHash("sha256").update(`identity:${user.id}`).digest("hex").slice(0, 32)
          .replace(/^(.{8})(.{4})(.{4})(.{4})(.{12})$/, "$1-$2-$3-$4-$5"),
        id: user.id,
        user_id: user.id,
        identity_data: { email: user.email, email_verified: !!confirmed, phone_verified: false, sub: user.id },
        provider: "email",
        last_sign_in_at: user.lastSignInAt,
        created_at: user.createdAt,
        updated_at: user.updatedAt,
        email: user.email,
      },
    ],
    created_at: user.createdAt,
    updated_at: user.updatedAt,
    is_anonymous: false,
  };
}

// The client's network address, an IPv4 one as written in IPv4 ("::ffff:127.0.0.1" is 127.0.0.1).
function clientAddress(req) {
  const address = req.socket.remoteAddress || "";
  return address.startsWith("::ffff:") ? address.slice(7) : address;
}

export function makeAuth({ store, tokens, options, log }) {
  // Issued codes by e-mail address: { code, expiresAt (ms), wrong }. One live code per address;
  // a new request replaces the old one. Kept in memory only: they live ten minutes.
  const codes = new Map();
  const lastCodes = new Map(); // for the test controls: the last code issued per address
  const limits = makeSignInLimits({
    requestIntervalSeconds: options.codeRequestInterval,
    guessWindowSeconds: options.codeGuessWindow,
  });

  async function sessionAnswer(user, sessionId, refreshToken) {
    const access = await tokens.issueAccessToken(user, sessionId);
    return {
      access_token: access.token,
      token_type: "bearer",
      expires_in: access.expiresIn,
      expires_at: access.expiresAt,
      refresh_token: refreshToken,
      user: userJson(user),
    };
  }

  // Verifies the bearer token of a request to an endpoint that needs a signed-in user.
  async function requireUserToken(req) {
    const token = bearerToken(req);
    if (!token) throw new AuthError(401, "no_authorization", "This endpoint requires a valid Bearer token");
    let claims;
    try {
      claims = await tokens.verify(token);
    } catch (e) {
      if (!(e instanceof TokenError)) throw e;
      throw new AuthError(403, "bad_jwt", `invalid JWT: unable to parse or verify signature, ${e.message}`);
    }
    if (claims.role !== "authenticated") throw new AuthError(403, "bad_jwt", "invalid claim: missing sub claim");
    return claims;
  }

  async function requestCode(req, res) {
    const body = await readJsonObject(req);
    if (body.phone !== undefined) throw new AuthError(400, "validation_failed", "Phone sign-in is not available here; use an email address");
    const email = normaliseEmail(body.email);
    if (!email) throw new AuthError(400, "validation_failed", "Unable to validate email address: invalid format");
    const wait = limits.codeRequestWait(email);
    if (wait > 0) {
      log("auth", `refused a code request for ${email}: one per ${options.codeRequestInterval} s (next in ${waitText(wait)})`);
      throw new AuthError(429, "over_email_send_rate_limit", `For security purposes, you can only request this after ${waitText(wait)}.`, { retryAfterMs: wait });
    }
    let user = store.userByEmail(email);
    if (!user) {
      if (body.create_user === false) throw new AuthError(422, "otp_disabled", "Signups not allowed for otp");
      user = store.createUser(email);
      log("auth", `new user ${email} (member of ${user.currentRoom || "no room"})`);
    }
    const code = String(crypto.randomInt(0, 1_000_000)).padStart(6, "0");
    codes.set(email, { code, expiresAt: Date.now() + options.otpExpiry * 1000, wrong: 0 });
    lastCodes.set(email, code);
    limits.noteCodeSent(email);
    log("auth", `one-time code for ${email}: ${code}`);
    sendJson(res, 200, {}, { "X-Supabase-Api-Version": API_VERSION });
  }

  async function verifyCode(req, res) {
    const body = await readJsonObject(req);
    if (body.token_hash !== undefined) throw new AuthError(400, "validation_failed", "Only one-time codes sent by email can be verified here");
    if (!["email", "magiclink", "signup"].includes(body.type)) {
      throw new AuthError(400, "validation_failed", `Unsupported verification type ${JSON.stringify(String(body.type))}`);
    }
    const email = normaliseEmail(body.email);
    if (!email) throw new AuthError(400, "validation_failed", "Unable to validate email address: invalid format");
    const locked = limits.guessWait(email);
    if (locked > 0) {
      throw new AuthError(429, "over_request_rate_limit", `Too many wrong codes for this address; try again in ${waitText(locked)}.`, { retryAfterMs: locked });
    }
    const expired = new AuthError(403, "otp_expired", "Token has expired or is invalid");
    const pending = codes.get(email);
    const given = typeof body.token === "string" ? body.token.trim() : "";
    if (!pending) throw expired;
    if (Date.now() > pending.expiresAt) {
      codes.delete(email);
      throw expired;
    }
    // A check against a pending code, the only kind that counts towards the client's and the
    // service's limits.
    const busy = limits.takeVerify(clientAddress(req));
    if (busy.wait > 0) {
      const who = busy.scope === "client" ? "from this client" : "on this service";
      throw new AuthError(429, "over_request_rate_limit", `Too many code verifications ${who}; try again in ${waitText(busy.wait)}.`, { retryAfterMs: busy.wait });
    }
    const a = Buffer.from(given);
    const b = Buffer.from(pending.code);
    if (a.length !== b.length || !crypto.timingSafeEqual(a, b)) {
      // Six digits are few: a code dies after a handful of wrong guesses.
      pending.wrong += 1;
      if (pending.wrong >= MAX_WRONG_CODES) codes.delete(email);
      if (limits.noteWrongCode(email)) {
        log("auth", `too many wrong codes for ${email}: its codes are not checked for ${waitText(limits.guessWait(email))}`);
      }
      throw expired;
    }
    codes.delete(email);
    const now = new Date().toISOString();
    let user = store.userByEmail(email);
    user = store.updateUser(user.id, { confirmedAt: user.confirmedAt || now, lastSignInAt: now });
    const { session, refreshToken } = store.createSession(user.id);
    log("auth", `${email} signed in`);
    sendJson(res, 200, await sessionAnswer(user, session.id, refreshToken), { "X-Supabase-Api-Version": API_VERSION });
  }

  async function grantToken(req, res, url) {
    const grant = url.searchParams.get("grant_type");
    const body = await readJsonObject(req);
    if (grant !== "refresh_token") throw new AuthError(400, "validation_failed", `Unsupported grant_type ${JSON.stringify(String(grant))}`);
    const token = body.refresh_token;
    if (typeof token !== "string" || token === "") throw new AuthError(400, "validation_failed", "A refresh_token is required");
    const record = store.refreshToken(token);
    const session = record && store.session(record.sessionId);
    const user = session && store.userById(session.userId);
    if (!record || !session || !user) throw new AuthError(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    let next;
    if (record.revoked) {
      // A client that refreshed twice at once (two tabs, a retry) gets the session's current
      // token within the grace interval; later, a used token means it leaked: end the session.
      const age = (Date.now() - Date.parse(record.revokedAt)) / 1000;
      const active = store.activeRefreshToken(session.id);
      if (age > options.refreshReuseInterval || !active) {
        store.deleteSessions({ sessionId: session.id });
        log("auth", `a used refresh token of ${user.email} came back after ${Math.round(age)} s: session ended`);
        throw new AuthError(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
      }
      next = active;
    } else {
      next = store.rotateRefreshToken(token);
    }
    log("auth", `${user.email} refreshed their session`);
    sendJson(res, 200, await sessionAnswer(user, session.id, next), { "X-Supabase-Api-Version": API_VERSION });
  }

  async function logout(req, res, url) {
    const scope = url.searchParams.get("scope") || "global";
    if (!["global", "local", "others"].includes(scope)) throw new AuthError(400, "validation_failed", "scope must be global, local or others");
    const claims = await requireUserToken(req);
    const sid = typeof claims.session_id === "string" ? claims.session_id : null;
    let ended = 0;
    if (scope === "local") ended = sid ? store.deleteSessions({ sessionId: sid }) : 0;
    else ended = store.deleteSessions({ userId: claims.sub, exceptSessionId: scope === "others" ? sid : null });
    const user = store.userById(claims.sub);
    log("auth", `${user ? user.email : claims.sub} signed out (${scope}, ${ended} session${ended === 1 ? "" : "s"} ended)`);
    sendEmpty(res, 204, { "X-Supabase-Api-Version": API_VERSION });
  }

  async function getUser(req, res) {
    const claims = await requireUserToken(req);
    if (typeof claims.session_id === "string" && !store.session(claims.session_id)) {
      throw new AuthError(403, "session_not_found", "Session from session_id claim in JWT does not exist");
    }
    const user = store.userById(claims.sub);
    if (!user) throw new AuthError(403, "user_not_found", "User from sub claim in JWT does not exist");
    sendJson(res, 200, userJson(user), { "X-Supabase-Api-Version": API_VERSION });
  }

  const routes = {
    "POST /otp": requestCode,
    "POST /verify": verifyCode,
    "POST /token": grantToken,
    "POST /logout": logout,
    "GET /user": getUser,
    "GET /.well-known/jwks.json": (req, res) => sendJson(res, 200, { keys: [] }),
  };

  // Handles a request whose path starts with /auth/v1. `rest` is the path after that prefix.
  async function handle(req, res, url, rest) {
    const route = routes[`${req.method} ${rest}`];
    try {
      if (!route) throw new AuthError(404, "not_found", "Not found");
      await route(req, res, url);
    } catch (e) {
      if (e instanceof AuthError) throw authErrorAnswer(req, e);
      if (e instanceof HttpError && e.status === 400) throw authErrorAnswer(req, new AuthError(400, "validation_failed", e.body.error));
      throw e;
    }
  }

  return {
    handle,
    lastCodeFor: (email) => lastCodes.get(normaliseEmail(email)) ?? null,
    normaliseEmail,
    resetLimits: (email) => limits.reset(email ? normaliseEmail(email) : null),
    close: () => limits.close(),
  };
}
