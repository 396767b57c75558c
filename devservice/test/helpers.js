// Test helpers: run the real stand-in as a child process and talk to it with the real client.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createClient } from "@supabase/supabase-js";
import { DEV_ANON_KEY } from "../lib/anon_key.js";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SERVER = path.join(here, "..", "server.js");
export { DEV_ANON_KEY };

export function tempDir(prefix = "orvel-devservice-test-") {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts `node server.js --port 0 --test ...` and waits for its listening line.
export async function startServer({ args = [], dataDir = tempDir(), test = true, port = 0 } = {}) {
  const argv = [SERVER, "--port", String(port), "--data", dataDir, ...(test ? ["--test"] : []), ...args];
  const child = spawn(process.execPath, argv, { stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  const waiters = [];
  let buffered = "";
  child.stdout.on("data", (chunk) => {
    buffered += chunk.toString("utf8");
    let i;
    while ((i = buffered.indexOf("\n")) >= 0) {
      const line = buffered.slice(0, i);
      buffered = buffered.slice(i + 1);
      lines.push(line);
      if (process.env.DEVSERVICE_TEST_LOG) process.stderr.write(`[devservice] ${line}\n`);
      for (const w of [...waiters]) if (w.re.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
    }
  });
  let stderr = "";
  child.stderr.on("data", (c) => { stderr += c.toString("utf8"); });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));

  function waitForLine(re, timeoutMs = 10000, { fromStart = true } = {}) {
    if (fromStart) {
      const found = lines.find((l) => re.test(l));
      if (found) return Promise.resolve(found);
    }
    return new Promise((resolve, reject) => {
      const w = { re, resolve };
      waiters.push(w);
      const t = setTimeout(() => {
        const i = waiters.indexOf(w);
        if (i >= 0) waiters.splice(i, 1);
        reject(new Error(`no line matching ${re} within ${timeoutMs} ms; stderr: ${stderr}`));
      }, timeoutMs);
      t.unref?.();
    });
  }

  const listening = await Promise.race([
    waitForLine(/^\{"event":"listening"/, 15000),
    exited.then(({ code }) => { throw new Error(`stand-in exited (${code}) before listening: ${stderr}`); }),
  ]);
  const url = JSON.parse(listening).url;

  // The code printed for `email` after `since` lines (so a new request is not answered by an old code).
  async function codeFor(email, since = 0) {
    const re = new RegExp(`one-time code for ${email.trim().toLowerCase().replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}: (\\d{6})$`);
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline) {
      for (let i = lines.length - 1; i >= since; i--) {
        const m = re.exec(lines[i]);
        if (m) return m[1];
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`no code printed for ${email}`);
  }

  async function stop() {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      const t = setTimeout(() => child.kill("SIGKILL"), 3000);
      await exited;
      clearTimeout(t);
    }
  }

  return { url, child, lines, dataDir, waitForLine, codeFor, stop, exited, stderr: () => stderr };
}

// A storage the client keeps its session in (like the page's key-value store).
export function memoryStorage(map = new Map()) {
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => { map.set(k, v); },
    removeItem: (k) => { map.delete(k); },
  };
}

export function client(url, { storage = memoryStorage(), key = DEV_ANON_KEY, autoRefreshToken = false } = {}) {
  return createClient(url, key, {
    auth: { storage, persistSession: true, autoRefreshToken, detectSessionInUrl: false },
  });
}

// Signs `email` in through the real client with the code the stand-in printed.
export async function signIn(server, email, options = {}) {
  const supabase = client(server.url, options);
  const since = server.lines.length;
  const { error } = await supabase.auth.signInWithOtp({ email, options: { shouldCreateUser: true } });
  if (error) throw error;
  const code = await server.codeFor(email, since);
  const { data, error: verifyError } = await supabase.auth.verifyOtp({ email, token: code, type: "email" });
  if (verifyError) throw verifyError;
  return { supabase, session: data.session, user: data.user };
}

export async function api(server, pathname, { token, method = "GET", body, headers = {}, apikey = DEV_ANON_KEY } = {}) {
  const h = { ...headers };
  if (apikey !== null) h.apikey = apikey;
  if (token) h.Authorization = `Bearer ${token}`;
  if (body !== undefined) h["Content-Type"] = "application/json";
  const res = await fetch(`${server.url}${pathname}`, {
    method,
    headers: h,
    body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* not JSON */ }
  return { status: res.status, headers: res.headers, text, json };
}

export async function testControl(server, pathname, body, method = body === undefined ? "GET" : "POST") {
  const res = await fetch(`${server.url}/__test${pathname}`, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} /__test${pathname}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function decodeJwt(token) {
  return JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString("utf8"));
}
