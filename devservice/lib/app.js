// Puts the stand-in together: one request handler and one websocket-upgrade handler that route
// each call to its concern (auth, API, realtime, media, viewer page, test controls) after the
// checks every call shares (origin, anonymous key, injected failures).
import { HttpError, sendError, sendText, sendEmpty, isLoopbackAddress } from "./http.js";
import { makeCorsPolicy } from "./cors.js";
import { makeTokens } from "./jwt.js";
import { makeAuth } from "./auth.js";
import { makeApi } from "./api.js";
import { makeLiveInputs } from "./live_inputs.js";
import { makeFailures } from "./failures.js";
import { makeTestControls } from "./test_controls.js";
import { makePresenceRegistry } from "./presence.js";
import { makeRealtime } from "./realtime.js";
import { makeMedia } from "./media.js";
import { makeWatch } from "./watch.js";

export function createApp({ options, store, log, publicUrl, ownOrigins, hosts }) {
  const cors = makeCorsPolicy({ ownOrigins, extraOrigins: options.allowOrigins });
  const tokens = makeTokens({
    secret: store.jwtSecret,
    anonKey: options.anonKey,
    issuer: `${publicUrl}/auth/v1`,
    lifetimeSeconds: options.jwtExpiry,
  });
  const failures = makeFailures();
  const liveInputs = makeLiveInputs({ publicUrl, maxInputs: options.maxLiveInputs });
  const presence = makePresenceRegistry();
  const auth = makeAuth({ store, tokens, options, log });
  const api = makeApi({ store, tokens, presence, liveInputs, log });
  const realtime = makeRealtime({ store, tokens, options, cors, presence, log, failures });
  const media = makeMedia({ liveInputs, log });
  const watch = makeWatch({ liveInputs });
  const testControls = options.test
    ? makeTestControls({ store, auth, failures, liveInputs, getRealtime: () => realtime })
    : null;

  // The hosted service's gateway refuses calls without its anonymous (or another) key.
  function checkApiKey(req, url) {
    const key = req.headers.apikey ?? url.searchParams.get("apikey");
    if (key === undefined || key === null || key === "") {
      throw new HttpError(401, { message: "No API key found in request", hint: "No `apikey` request header or url param was found." });
    }
    if (key !== options.anonKey) {
      throw new HttpError(401, { message: "Invalid API key", hint: "Double check the anonymous key." });
    }
  }

  function index(res) {
    sendText(res, 200, [
      "Orvel service stand-in (development and tests only)",
      "",
      `  sign-in:      ${publicUrl}/auth/v1/…`,
      `  presence:     ${publicUrl.replace(/^http/, "ws")}/realtime/v1/websocket`,
      `  API:          ${publicUrl}/functions/v1/api/…`,
      "  live inputs:  WHIP and WHEP addresses come from POST /functions/v1/api/streams/start",
      `  viewer page:  ${publicUrl}/watch/<uid>`,
      "",
    ].join("\n"));
  }

  async function route(req, res, url) {
    const p = url.pathname;
    if (p === "/" && req.method === "GET") return index(res);
    if (p.startsWith("/__test/") && testControls && isLoopbackAddress(req.socket.remoteAddress)) {
      return testControls.handle(req, res, url, p.slice("/__test".length));
    }
    const injected = failures.take(req.method, p);
    if (injected) {
      const type = injected.contentType || (/^\s*[[{]/.test(injected.body) ? "application/json" : "text/plain; charset=utf-8");
      res.writeHead(injected.status, { "Content-Type": type, "Content-Length": Buffer.byteLength(injected.body) });
      res.end(injected.body);
      return;
    }
    if (p === "/auth/v1" || p.startsWith("/auth/v1/")) {
      checkApiKey(req, url);
      return auth.handle(req, res, url, p.slice("/auth/v1".length));
    }
    if (p === "/functions/v1/api" || p.startsWith("/functions/v1/api/")) {
      checkApiKey(req, url);
      return api.handle(req, res, url, p.slice("/functions/v1/api".length));
    }
    if (p.startsWith("/functions/v1/")) {
      checkApiKey(req, url);
      throw new HttpError(404, { code: "NOT_FOUND", message: "Requested function was not found" });
    }
    // Ingest, playback and the viewer page: the unguessable publishing key is the credential.
    if (await media.handle(req, res, url)) return;
    if (await watch.handle(req, res, url)) return;
    throw new HttpError(404, { error: "Not found" });
  }

  // Refuses a request sent under a name that is not the stand-in's own (see hosts.js).
  function checkHost(req) {
    if (hosts.isAllowed(req.headers.host)) return null;
    const shown = JSON.stringify(String(req.headers.host ?? "").slice(0, 100));
    return `Host ${shown} is not an address of this stand-in; use ${publicUrl} (or start it with --host NAME or --public-url URL)`;
  }

  async function handleRequest(req, res) {
    try {
      const wrongHost = checkHost(req);
      if (wrongHost) throw new HttpError(403, { error: wrongHost });
      let url;
      try {
        url = new URL(req.url, publicUrl);
      } catch {
        throw new HttpError(400, { error: "Malformed request target" });
      }
      const origin = req.headers.origin;
      if (!cors.isAllowed(origin)) throw new HttpError(403, { error: `Origin ${origin} is not allowed` });
      for (const [k, v] of Object.entries(cors.headersFor(origin))) res.setHeader(k, v);
      if (req.method === "OPTIONS" && req.headers["access-control-request-method"]) {
        return sendEmpty(res, 204, cors.preflightHeaders(origin, req.headers["access-control-request-headers"]));
      }
      await route(req, res, url);
    } catch (e) {
      sendError(res, e, log);
    }
  }

  function handleUpgrade(req, socket, head) {
    const wrongHost = checkHost(req);
    if (wrongHost) {
      const body = JSON.stringify({ message: wrongHost });
      socket.end(`HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
      return;
    }
    realtime.handleUpgrade(req, socket, head);
  }

  async function close() {
    media.close();
    auth.close();
    await realtime.close();
  }

  return { handleRequest, handleUpgrade, close };
}
