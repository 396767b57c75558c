#!/usr/bin/env node
// The local Orvel service stand-in: sign-in with e-mail one-time codes, rooms, room presence, the
// Orvel API, live inputs with WHIP ingest and WHEP playback, and a viewer page. For development
// and tests; `node server.js --help` lists the options.
import http from "node:http";
import dns from "node:dns/promises";
import os from "node:os";
import { parseOptions, USAGE } from "./lib/options.js";
import { Store, StoreError } from "./lib/store.js";
import { makeLogger } from "./lib/log.js";
import { createApp } from "./lib/app.js";
import { DEV_ANON_KEY } from "./lib/anon_key.js";
import { makeHostPolicy } from "./lib/hosts.js";

const log = makeLogger();
// A reader that went away (a test that ended) must not take the stand-in down with EPIPE.
process.stdout.on("error", () => {});

/** @returns {never} */
function fail(message) {
  process.stderr.write(`devservice: ${message}\n`);
  process.exit(2);
}

function urlOf(address, port) {
  return `http://${address.includes(":") ? `[${address}]` : address}:${port}`;
}

async function addressesOf(hosts) {
  const out = [];
  for (const host of hosts) {
    const found = await dns.lookup(host, { all: true, verbatim: true }).catch((e) => fail(`cannot resolve --host ${host}: ${e.message}`));
    for (const a of found) if (!out.includes(a.address)) out.push(a.address);
  }
  return out;
}

function listen(server, port, address) {
  return new Promise((resolve, reject) => {
    const onError = (e) => reject(e);
    server.once("error", onError);
    server.listen(port, address, () => {
      server.off("error", onError);
      resolve(server.address().port);
    });
  });
}

async function main() {
  let options;
  try {
    options = parseOptions(process.argv.slice(2));
  } catch (e) {
    fail(`${e.message}\n\n${USAGE}`);
  }
  if (options.help) {
    process.stdout.write(USAGE);
    return;
  }

  let store;
  try {
    store = Store.open(options.dataDir);
  } catch (e) {
    if (e instanceof StoreError) fail(e.message);
    throw e;
  }

  const addresses = await addressesOf(options.hosts);
  // One server per address; they share one application. The first fixes the port when 0 is asked.
  let app = null;
  const handlers = {
    request: (req, res) => app.handleRequest(req, res),
    upgrade: (req, socket, head) => app.handleUpgrade(req, socket, head),
  };
  const servers = [];
  const urls = [];
  let port = options.port;
  for (const address of addresses) {
    const server = http.createServer(handlers.request);
    server.on("upgrade", handlers.upgrade);
    server.on("clientError", (err, socket) => {
      if (socket.writable) socket.end("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    try {
      port = await listen(server, port, address);
    } catch (e) {
      fail(`cannot listen on ${urlOf(address, port)}: ${e.message}`);
    }
    servers.push(server);
    urls.push(urlOf(address, port));
  }

  // Addresses that pages may be opened at: the listening ones, and every interface's when
  // listening on all of them.
  const unspecified = addresses.some((a) => a === "0.0.0.0" || a === "::");
  const reachable = urls.filter((u) => !/^http:\/\/(0\.0\.0\.0|\[::\]):/.test(u));
  if (unspecified) {
    for (const list of Object.values(os.networkInterfaces())) {
      for (const a of list || []) if (a.family === "IPv4" || !a.address.startsWith("fe80")) reachable.push(urlOf(a.address, port));
    }
  }
  const publicUrl = options.publicUrl || reachable.find((u) => u.startsWith("http://127.0.0.1:")) || reachable[0] || urlOf("127.0.0.1", port);
  const ownOrigins = new Set([publicUrl, ...reachable]);
  for (const u of reachable) {
    const { hostname } = new URL(u);
    if (hostname === "127.0.0.1" || hostname === "[::1]") ownOrigins.add(`http://localhost:${port}`);
  }
  // The Host values requests may carry: the addresses above and the --host names.
  const hosts = makeHostPolicy({
    port,
    authorities: [...[...ownOrigins].map((u) => new URL(u).host), ...options.hosts.map((h) => (h.includes(":") ? `[${h}]:${port}` : `${h}:${port}`))],
  });
  app = createApp({ options, store, log, publicUrl, ownOrigins: [...ownOrigins], hosts });

  // The listening lines come last: once a reader sees them, everything else is printed too.
  const out = (line) => process.stdout.write(`${line}\n`);
  out("Orvel service stand-in (development and tests only)");
  const c = store.counts();
  out(`data: ${store.file} (${store.created ? "new: " : ""}${c.users} user${c.users === 1 ? "" : "s"}, ${c.rooms} room${c.rooms === 1 ? "" : "s"}, ${c.sessions} session${c.sessions === 1 ? "" : "s"})`);
  out(options.anonKey === DEV_ANON_KEY
    ? "anonymous key: the development key (the program's default ORVEL_SERVICE_ANON_KEY)"
    : "anonymous key: the one given with --anon-key");
  out("sign in with any e-mail address: its one-time code is printed here");
  if (options.test) out("test controls: on, under /__test/ (loopback callers only)");
  for (const u of urls) {
    out(`listening on ${u}`);
    out(JSON.stringify({ event: "listening", url: u }));
  }

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    setTimeout(() => process.exit(0), 2000).unref();
    for (const s of servers) s.close();
    for (const s of servers) s.closeAllConnections?.();
    await app.close().catch(() => {});
    process.exit(0);
  };
  // The WebRTC stack reports some failures as rejected promises nobody awaits; they end one
  // session, not the service.
  process.on("unhandledRejection", (/** @type {any} */ e) => log("media", `ignored failure: ${e && e.message ? e.message : e}`));
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}

main().catch((e) => fail(e && e.stack ? e.stack : String(e)));
