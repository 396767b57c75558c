// Command-line options of the stand-in.
import os from "node:os";
import path from "node:path";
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

export function parseOptions(argv) {
  const o = {
    hosts: [],
    port: 54321,
    dataDir: defaultDataDir(),
    publicUrl: null,
    anonKey: DEV_ANON_KEY,
    allowOrigins: [],
    jwtExpiry: 3600,
    otpExpiry: 600,
    codeRequestInterval: 60,
    codeGuessWindow: 900,
    refreshReuseInterval: 10,
    heartbeatTimeout: 60,
    test: false,
    help: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case "--host": o.hosts.push(next()); break;
      case "--port": {
        const p = Number(next());
        if (!Number.isInteger(p) || p < 0 || p > 65535) throw new Error("--port needs a port number (0-65535)");
        o.port = p;
        break;
      }
      case "--data": o.dataDir = path.resolve(next()); break;
      case "--public-url": {
        const u = new URL(next());
        if (u.protocol !== "http:" && u.protocol !== "https:") throw new Error("--public-url must be http or https");
        o.publicUrl = u.origin;
        break;
      }
      case "--anon-key": o.anonKey = next(); if (!o.anonKey) throw new Error("--anon-key must not be empty"); break;
      case "--allow-origin": {
        const v = next();
        let origin;
        try { origin = new URL(v).origin; } catch { throw new Error(`--allow-origin: not an origin: ${v}`); }
        // Custom schemes have an opaque origin in URL; take them as written (scheme://host).
        o.allowOrigins.push(origin === "null" ? v.replace(/\/+$/, "") : origin);
        break;
      }
      case "--jwt-expiry": o.jwtExpiry = positiveNumber(a, next()); break;
      case "--otp-expiry": o.otpExpiry = positiveNumber(a, next()); break;
      case "--code-request-interval": o.codeRequestInterval = positiveNumber(a, next(), { allowZero: true }); break;
      case "--code-guess-window": o.codeGuessWindow = positiveNumber(a, next()); break;
      case "--refresh-reuse-interval": o.refreshReuseInterval = positiveNumber(a, next(), { allowZero: true }); break;
      case "--heartbeat-timeout": o.heartbeatTimeout = positiveNumber(a, next()); break;
      case "--test": o.test = true; break;
      case "--help": case "-h": o.help = true; break;
      default: throw new Error(`unknown option ${a}`);
    }
  }
  if (o.hosts.length === 0) o.hosts.push("127.0.0.1");
  return o;
}
