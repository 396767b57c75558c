// Small HTTP helpers shared by every route: bounded body reading, JSON and text answers, and the
// error type that routes throw to answer with a status.

export const JSON_BODY_LIMIT = 64 * 1024;
export const SDP_BODY_LIMIT = 64 * 1024;

// Thrown by route code; the dispatcher turns it into an answer. `body` is sent as JSON when it is
// an object, as text otherwise.
export class HttpError extends Error {
  constructor(status, body, headers = {}) {
    super(typeof body === "string" ? body : JSON.stringify(body));
    this.status = status;
    this.body = body;
    this.headers = headers;
  }
}

// Reads the whole request body, refusing more than `limit` bytes with 413. A client that announces
// too much is refused before anything is read.
export function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const announced = Number(req.headers["content-length"]);
    if (Number.isFinite(announced) && announced > limit) {
      reject(new HttpError(413, { error: `Request body too large (limit ${limit} bytes)` }, { Connection: "close" }));
      req.resume();
      return;
    }
    const parts = [];
    let size = 0;
    let failed = false;
    req.on("data", (chunk) => {
      if (failed) return;
      size += chunk.length;
      if (size > limit) {
        failed = true;
        reject(new HttpError(413, { error: `Request body too large (limit ${limit} bytes)` }, { Connection: "close" }));
        return;
      }
      parts.push(chunk);
    });
    req.on("end", () => {
      if (!failed) resolve(Buffer.concat(parts));
    });
    req.on("error", (e) => {
      if (!failed) {
        failed = true;
        reject(e);
      }
    });
  });
}

// Reads a JSON object body. An empty body counts as {}; anything that is not a JSON object is a 400.
export async function readJsonObject(req, limit = JSON_BODY_LIMIT) {
  const raw = await readBody(req, limit);
  const text = raw.toString("utf8").trim();
  if (text === "") return {};
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new HttpError(400, { error: "Malformed JSON body" });
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    throw new HttpError(400, { error: "Body must be a JSON object" });
  }
  return value;
}

export function sendJson(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    "Content-Type": "application/json; charset=utf-8",
    "Content-Length": Buffer.byteLength(body),
    "Cache-Control": "no-store",
    ...headers,
  });
  res.end(body);
}

export function sendText(res, status, text, headers = {}) {
  res.writeHead(status, {
    "Content-Type": "text/plain; charset=utf-8",
    "Content-Length": Buffer.byteLength(text),
    "Cache-Control": "no-store",
    ...headers,
  });
  res.end(text);
}

export function sendEmpty(res, status, headers = {}) {
  res.writeHead(status, { "Content-Length": 0, ...headers });
  res.end();
}

// Answers an HttpError (or any other failure, as a 500 that does not leak internals).
export function sendError(res, error, log) {
  if (res.headersSent) {
    res.destroy();
    return;
  }
  if (error instanceof HttpError) {
    if (error.body !== null && typeof error.body === "object") sendJson(res, error.status, error.body, error.headers);
    else sendText(res, error.status, String(error.body ?? ""), error.headers);
    return;
  }
  if (log) log("http", `internal error: ${error && error.stack ? error.stack : error}`);
  sendJson(res, 500, { error: "Internal error" });
}

// The bearer token of an Authorization header, or null.
export function bearerToken(req) {
  const value = req.headers.authorization;
  if (typeof value !== "string") return null;
  const m = /^Bearer\s+(\S+)\s*$/i.exec(value);
  return m ? m[1] : null;
}

export function isLoopbackAddress(address) {
  if (typeof address !== "string") return false;
  return address === "::1" || address.startsWith("127.") || address.startsWith("::ffff:127.");
}
