// Command-line options of the stand-in.
import os from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";
import { DEV_ANON_KEY } from "./anon_key.js";

export const USAGE = `Usage: node server.js [options]

  --host ADDR                 address to listen on (repeatable; default 127.0.0.1)
  --port N                    port (default 54321; 0 picks a free one)
  --data DIR                  data folder (default $XDG_DATA_HOME/orvel-devservice)
  --public-url URL            base address handed out in live-input addresses
                              (default: the first listening address)
  --anon-key KEY              anonymous key to accept (default: the development key)
  --allow-origin ORIGIN       another browser origin allowed to call (repeatable)
  --jwt-expiry SECONDS        access token lifetime (default 3600)
  --otp-expiry SECONDS        one-time code lifetime (default 600)
  --code-request-interval S   one code request per address within this time (default 60)
  --code-guess-window S       at most 10 wrong codes per address within this time (default 900)
  --refresh-reuse-interval S  how long a used refresh token still answers (default 10)
  --heartbeat-timeout S       realtime socket closed after this long without a message (default 60)
  --max-live-inputs N         live inputs the service keeps at most (default 500)
  --test                      enable the loopback test controls under /__test/
  --help                      this text
`;

function defaultDataDir() {
  const base = process.env.XDG_DATA_HOME && path.isAbsolute(process.env.XDG_DATA_HOME)
    ? process.env.XDG_DATA_HOME
    : path.join(os.homedir(), ".local", "share");
  return path.join(base, "orvel-devservice");
}

function positiveNumber(name, text, { allowZero = false } = {}) {
  const n = Number(text);
  if (!Number.isFinite(n) || n < 0 || (!allowZero && n === 0)) throw new Error(`${name} needs a ${allowZero ? "non-negative" : "positive"} number, got "${text}"`);
  return n;
}

// The flags as node:util's parseArgs reads them: `--name value` or `--name=value`; anything else
// (an unknown flag, a missing value, a word that is no flag) is an error.
/** @type {import("node:util").ParseArgsConfig["options"]} */
const FLAGS = {
  host: { type: "string", multiple: true },
  port: { type: "string" },
  data: { type: "string" },
  "public-url": { type: "string" },
  "anon-key": { type: "string" },
  "allow-origin": { type: "string", multiple: true },
  "jwt-expiry": { type: "string" },
  "otp-expiry": { type: "string" },
  "code-request-interval": { type: "string" },
  "code-guess-window": { type: "string" },
  "refresh-reuse-interval": { type: "string" },
  "heartbeat-timeout": { type: "string" },
  "max-live-inputs": { type: "string" },
  test: { type: "boolean" },
  help: { type: "boolean", short: "h" },
};

function wholeNumber(name, text) {
  const n = Number(text);
  if (!Number.isInteger(n) || n < 1) throw new Error(`${name} needs a whole number of at least 1, got "${text}"`);
  return n;
}

function portNumber(text) {
  const p = Number(text);
  if (!Number.isInteger(p) || p < 0 || p > 65535) throw new Error("--port needs a port number (0-65535)");
  return p;
}

function publicUrl(text) {
  const u = new URL(text);
  if (u.protocol !== "http:" && u.protocol !== "https:") throw new Error("--public-url must be http or https");
  return u.origin;
}

function allowedOrigin(text) {
  let origin;
  try { origin = new URL(text).origin; } catch { throw new Error(`--allow-origin: not an origin: ${text}`); }
  // Custom schemes have an opaque origin in URL; take them as written (scheme://host).
  return origin === "null" ? text.replace(/\/+$/, "") : origin;
}

export function parseOptions(argv) {
  /** @type {Record<string, any>} */
  const v = parseArgs({ args: argv, options: FLAGS, strict: true, allowPositionals: false }).values;
  if (v["anon-key"] === "") throw new Error("--anon-key must not be empty");
  const seconds = (name, fallback, how) => (v[name] === undefined ? fallback : positiveNumber(`--${name}`, v[name], how));
  const hosts = v.host ?? [];
  return {
    hosts: hosts.length > 0 ? hosts : ["127.0.0.1"],
    port: v.port === undefined ? 54321 : portNumber(v.port),
    dataDir: v.data === undefined ? defaultDataDir() : path.resolve(v.data),
    publicUrl: v["public-url"] === undefined ? null : publicUrl(v["public-url"]),
    anonKey: v["anon-key"] ?? DEV_ANON_KEY,
    allowOrigins: (v["allow-origin"] ?? []).map(allowedOrigin),
    jwtExpiry: seconds("jwt-expiry", 3600),
    otpExpiry: seconds("otp-expiry", 600),
    codeRequestInterval: seconds("code-request-interval", 60, { allowZero: true }),
    codeGuessWindow: seconds("code-guess-window", 900),
    refreshReuseInterval: seconds("refresh-reuse-interval", 10, { allowZero: true }),
    heartbeatTimeout: seconds("heartbeat-timeout", 60),
    maxLiveInputs: v["max-live-inputs"] === undefined ? 500 : wholeNumber("--max-live-inputs", v["max-live-inputs"]),
    test: v.test ?? false,
    help: v.help ?? false,
  };
}
