// The viewer page: /watch/{uid} (plain HTML; its script and style are separate files under
// /watch-assets/) and /watch/{uid}/status, which the page polls to learn whether the stream is live.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { HttpError, sendJson } from "./http.js";

const publicDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "public");

const ASSETS = {
  "watch.js": "text/javascript; charset=utf-8",
  "watch.css": "text/css; charset=utf-8",
};

const PAGE_POLICY = [
  "default-src 'none'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data:",
  "connect-src 'self'",
  "media-src 'self' blob:",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join("; ");

function sendFile(res, name, type) {
  const body = fs.readFileSync(path.join(publicDir, name));
  res.writeHead(200, {
    "Content-Type": type,
    "Content-Length": body.length,
    "Cache-Control": "no-cache",
    "Content-Security-Policy": PAGE_POLICY,
    "X-Content-Type-Options": "nosniff",
  });
  res.end(body);
}

export function makeWatch({ liveInputs }) {
  // Routes /watch/… and /watch-assets/…; returns false for other paths.
  async function handle(req, res, url) {
    const p = url.pathname;
    const asset = /^\/watch-assets\/([a-z.]+)$/.exec(p);
    if (asset) {
      if (req.method !== "GET" && req.method !== "HEAD") throw new HttpError(405, "Use GET", { Allow: "GET" });
      const type = ASSETS[asset[1]];
      if (!type) throw new HttpError(404, "Not found");
      sendFile(res, asset[1], type);
      return true;
    }
    const m = /^\/watch\/([0-9a-f]{32})(\/status)?$/.exec(p);
    if (!m) {
      if (p === "/watch" || p.startsWith("/watch/")) throw new HttpError(404, "There is no stream at this address");
      return false;
    }
    if (req.method !== "GET" && req.method !== "HEAD") throw new HttpError(405, "Use GET", { Allow: "GET" });
    const input = liveInputs.byUid(m[1]);
    if (m[2]) {
      if (!input) throw new HttpError(404, { error: "There is no stream at this address", live: false });
      sendJson(res, 200, { live: !!input.publisher, name: input.name || null, viewers: input.viewers.size });
      return true;
    }
    // The page itself is the same for every stream (it reads the id from its address), and also
    // for unknown ones, where it says so.
    sendFile(res, "watch.html", "text/html; charset=utf-8");
    return true;
  }

  return { handle };
}
