// What the page's browser tests run on: the real service stand-in (devservice/), the page built
// for it and served from a loopback HTTP server with the program's content policy, and Debian's
// Chromium driven by playwright-core. The program itself is replaced by a fake window.__ORVEL__.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";

declare const __ORVEL_UI_DIR__: string;
const uiDir = __ORVEL_UI_DIR__;
const repoDir = resolve(uiDir, "..");
export const TERMS_URL = "https://orvel.dev/terms";

/** The policy the program's app scheme sends with every response. */
export function contentPolicy(serviceOrigin: string): string {
  const ws = serviceOrigin.replace(/^http/, "ws");
  return [
    "default-src 'none'",
    "script-src 'self'",
    "style-src 'self'",
    "img-src 'self' data:",
    "font-src 'self'",
    `connect-src 'self' ${serviceOrigin} ${ws}`,
    "object-src 'none'",
    "frame-src 'none'",
    "child-src 'none'",
    "worker-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
}

export interface StandIn {
  url: string;
  lines: string[];
  control<T = unknown>(path: string, body?: unknown, method?: string): Promise<T>;
  stop(): Promise<void>;
  /** Outages: the stand-in gone (its port refuses connections) and back with the same data on
   *  the same port, or frozen (connections are accepted and never answered) and thawed. */
  restart(): Promise<void>;
  freeze(frozen: boolean): void;
}

/** Starts the stand-in and waits until it listens. */
async function spawnStandIn(allowOrigin: string, dataDir: string, port: number, lines: string[] = []): Promise<{ child: ChildProcess; url: string; lines: string[] }> {
  const child: ChildProcess = spawn(
    process.execPath,
    [join(repoDir, "devservice", "server.js"), "--test", "--port", String(port), "--data", dataDir, "--allow-origin", allowOrigin],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  let stderr = "";
  child.stderr!.on("data", (c) => (stderr += c));
  const url = await new Promise<string>((resolveUrl, reject) => {
    let buf = "";
    const timer = setTimeout(() => reject(new Error("the stand-in did not start: " + stderr)), 15_000);
    child.stdout!.on("data", (chunk) => {
      buf += chunk;
      let i;
      while ((i = buf.indexOf("\n")) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
        lines.push(line);
        if (line.startsWith('{"event":"listening"')) {
          clearTimeout(timer);
          resolveUrl(JSON.parse(line).url);
        }
      }
    });
    child.on("exit", (code) => reject(new Error(`the stand-in ended (${code}): ${stderr}`)));
  });
  return { child, url, lines };
}

async function startStandIn(allowOrigin: string, dataDir: string): Promise<StandIn> {
  const first = await spawnStandIn(allowOrigin, dataDir, 0);
  const { url, lines } = first;
  let child = first.child;
  const standIn: StandIn = {
    url,
    lines,
    async control<T>(path: string, body?: unknown, method = body === undefined ? "GET" : "POST") {
      const res = await fetch(url + "/__test" + path, {
        method,
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`${method} /__test${path}: ${res.status} ${text}`);
      return (text ? JSON.parse(text) : null) as T;
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGCONT");
      child.kill("SIGTERM");
      await new Promise((r) => child.once("exit", r));
    },
    async restart() {
      await standIn.stop();
      child = (await spawnStandIn(allowOrigin, dataDir, Number(new URL(url).port), lines)).child;
    },
    freeze(frozen) {
      child.kill(frozen ? "SIGSTOP" : "SIGCONT");
    },
  };
  return standIn;
}

const MIME: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

export interface Harness {
  standIn: StandIn;
  pageUrl: string;
  browser: Browser;
  anonKey: string;
  /** A fresh browser profile with the fake program bridge; `bridge` sets its answers. */
  open(options?: FakeBridgeOptions): Promise<PageUnderTest>;
  close(): Promise<void>;
}

export interface FakeBridgeOptions {
  kv?: Record<string, string>;
  localStorage?: Record<string, string>;
  answers?: Record<string, FakeAnswer>;
}

/** A command's answer: a value, a rejection (plain string, as the program rejects), after a delay. */
export type FakeAnswer = { value?: unknown; error?: string; delayMs?: number };

export interface PageUnderTest {
  page: Page;
  context: BrowserContext;
  /** Console lines and policy violations the page produced. */
  console: Array<{ type: string; text: string }>;
  violations: string[];
  /** The commands the page called, each with the page's clock (ms after navigation start). */
  calls(name?: string): Promise<Array<{ name: string; args: Record<string, unknown>; at: number }>>;
  emit(event: string, payload?: unknown): Promise<void>;
  answer(name: string, answer: FakeAnswer): Promise<void>;
  kv(): Promise<Record<string, string>>;
}

// Runs in the page before its own scripts: stands in for the program's bridge.
function installFakeBridge(config: { kv: Record<string, string>; localStorage: Record<string, string>; answers: Record<string, FakeAnswer> }) {
  for (const [k, v] of Object.entries(config.localStorage)) {
    if (localStorage.getItem(k) === null) localStorage.setItem(k, v);
  }
  const calls: Array<{ name: string; args: unknown; at: number }> = [];
  const listeners = new Map<string, Set<(e: unknown) => void>>();
  const kv = new Map(Object.entries(config.kv));
  const answers: Record<string, FakeAnswer> = { ...config.answers };
  const defaults: Record<string, unknown> = {
    "plugin:app|version": "0.2.4",
    check_screen_permission: true,
    request_screen_permission: true,
    "plugin:updater|check": null,
  };
  async function invoke(name: string, args: Record<string, unknown> = {}) {
    calls.push({ name, args: JSON.parse(JSON.stringify(args)), at: performance.now() });
    const a = answers[name];
    if (a && a.delayMs) await new Promise((r) => setTimeout(r, a.delayMs));
    if (a && a.error !== undefined) throw a.error;
    if (a && "value" in a) return a.value;
    if (name === "kv_get") return kv.has(String(args.key)) ? kv.get(String(args.key)) : null;
    if (name === "kv_set") {
      kv.set(String(args.key), String(args.value));
      return null;
    }
    if (name === "kv_remove") {
      kv.delete(String(args.key));
      return null;
    }
    return name in defaults ? defaults[name] : null;
  }
  function listen(event: string, handler: (e: unknown) => void) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (e: unknown) => handler(e);
    set.add(entry);
    return () => set!.delete(entry);
  }
  Object.defineProperty(window, "__ORVEL__", { value: Object.freeze({ invoke, listen }) });
  // The test's handle; the page never looks at it.
  Object.defineProperty(window, "__fakeProgram", {
    value: {
      calls,
      answers,
      kv,
      emit(event: string, payload: unknown) {
        for (const h of Array.from(listeners.get(event) ?? [])) h({ event, payload });
      },
    },
  });
}

type FakeProgram = {
  calls: Array<{ name: string; args: Record<string, unknown>; at: number }>;
  answers: Record<string, FakeAnswer>;
  kv: Map<string, string>;
  emit(event: string, payload: unknown): void;
};
declare global {
  interface Window {
    __fakeProgram: FakeProgram;
  }
}

export async function startHarness(): Promise<Harness> {
  const work = mkdtempSync(join(tmpdir(), "orvel-page-test-"));
  const dist = join(work, "dist");
  const http: Server = createServer();
  let policy = "";
  http.on("request", (req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    const name = path === "/" ? "index.html" : path.slice(1);
    if (name.includes("/") || name.includes("..")) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = readFileSync(join(dist, name));
      res.writeHead(200, {
        "Content-Type": MIME[extname(name)] ?? "application/octet-stream",
        "Content-Security-Policy": policy,
        "Cache-Control": "no-store",
      });
      res.end(body);
    } catch {
      res.writeHead(404, { "Content-Security-Policy": policy }).end();
    }
  });
  await new Promise<void>((r) => http.listen(0, "127.0.0.1", r));
  const pageOrigin = `http://127.0.0.1:${(http.address() as AddressInfo).port}`;

  const standIn = await startStandIn(pageOrigin, join(work, "service"));
  policy = contentPolicy(new URL(standIn.url).origin);
  const { DEV_ANON_KEY: anonKey } = (await import(join(repoDir, "devservice", "lib", "anon_key.js"))) as { DEV_ANON_KEY: string };
  const { buildPage } = (await import(join(uiDir, "build.mjs"))) as {
    buildPage(o: { out: string; serviceUrl: string; anonKey: string; termsUrl: string }): Promise<unknown>;
  };
  await buildPage({ out: dist, serviceUrl: standIn.url, anonKey, termsUrl: TERMS_URL });

  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });

  return {
    standIn,
    pageUrl: pageOrigin + "/index.html",
    browser,
    anonKey,
    async open(options = {}) {
      const context = await browser.newContext({ viewport: { width: 680, height: 600 } });
      await context.addInitScript(installFakeBridge, {
        kv: options.kv ?? {},
        localStorage: options.localStorage ?? {},
        answers: options.answers ?? {},
      });
      const page = await context.newPage();
      const consoleLines: Array<{ type: string; text: string }> = [];
      const violations: string[] = [];
      page.on("console", (m) => {
        consoleLines.push({ type: m.type(), text: m.text() });
        if (/Content Security Policy/i.test(m.text())) violations.push(m.text());
      });
      page.on("pageerror", (e) => violations.push("page error: " + e.message));
      await page.goto(pageOrigin + "/index.html");
      return {
        page,
        context,
        console: consoleLines,
        violations,
        calls: (name) =>
          page.evaluate((n) => window.__fakeProgram.calls.filter((c) => !n || c.name === n), name ?? null),
        emit: (event, payload = null) => page.evaluate(([e, p]) => window.__fakeProgram.emit(e as string, p), [event, payload] as const),
        answer: (name, a) => page.evaluate(([n, x]) => void (window.__fakeProgram.answers[n as string] = x as FakeAnswer), [name, a] as const),
        kv: () => page.evaluate(() => Object.fromEntries(window.__fakeProgram.kv)),
      };
    },
    async close() {
      await browser.close().catch(() => {});
      await standIn.stop();
      await new Promise((r) => http.close(r));
      rmSync(work, { recursive: true, force: true });
    },
  };
}

/** Signs `email` in through the stand-in the way the page's client does and returns the
 *  key-value store contents that hold the session (to start a page already signed in). */
export async function signedInStore(h: Harness, email: string): Promise<Record<string, string>> {
  const { createClient } = await import("@supabase/supabase-js");
  const store = new Map<string, string>();
  const client = createClient(h.standIn.url, h.anonKey, {
    auth: {
      persistSession: true,
      autoRefreshToken: false,
      detectSessionInUrl: false,
      storage: {
        getItem: (k: string) => store.get(k) ?? null,
        setItem: (k: string, v: string) => void store.set(k, v),
        removeItem: (k: string) => void store.delete(k),
      },
    },
  });
  const sent = await client.auth.signInWithOtp({ email, options: { shouldCreateUser: true } });
  if (sent.error) throw sent.error;
  const { code } = await h.standIn.control<{ code: string }>("/codes?email=" + encodeURIComponent(email));
  const verified = await client.auth.verifyOtp({ email, token: code, type: "email" });
  if (verified.error) throw verified.error;
  return Object.fromEntries(store);
}

/** With ORVEL_PAGE_SCREENSHOTS=<folder> set, saves what the page shows now as <name>.png there. */
export async function screenshot(page: Page, name: string): Promise<void> {
  const dir = process.env.ORVEL_PAGE_SCREENSHOTS;
  if (!dir) return;
  await page.screenshot({ path: join(dir, "chromium-" + name + ".png") });
}
