// Test helpers: run the real stand-in as a child process and talk to it with the real client.
import { createClient } from "@supabase/supabase-js";
import { DEV_ANON_KEY } from "../lib/anon_key.js";

export { SERVER, tempDir, startStandIn as startServer } from "../child.js";
export { DEV_ANON_KEY };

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

/**
 * @param {{ url: string }} server
 * @param {string} pathname
 * @param {{ token?: string, method?: string, body?: unknown, headers?: Record<string, string>, apikey?: string | null }} [options]
 */
export async function api(server, pathname, { token, method = "GET", body, headers = {}, apikey = DEV_ANON_KEY } = {}) {
  /** @type {Record<string, string>} */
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

// Polls `fn` every `intervalMs` until it gives something truthy that is not an `{ ok: false }`
// report, and returns that; past `timeoutMs`, throws naming `what` and the last answer.
export async function waitFor(what, fn, timeoutMs = 10000, intervalMs = 25) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const last = await fn();
    if (last && last.ok !== false) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${printable(last)}`);
    await sleep(intervalMs);
  }
}

function printable(value) {
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

export function decodeJwt(token) {
  return JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString("utf8"));
}
