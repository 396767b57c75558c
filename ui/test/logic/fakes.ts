// Fakes shared by the logic tests: a bridge that records every command and lets the test answer
// and raise events, and a console recorder.
import type { Bridge, BridgeEvent } from "../../src/bridge.ts";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export class FakeBridge implements Bridge {
  readonly calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  private readonly answers = new Map<string, Answer>();
  private readonly failures = new Map<string, unknown>();
  private readonly listeners = new Map<string, Set<(e: BridgeEvent) => void>>();

  /** The command resolves with `value` (or what the function returns; a returned promise is awaited). */
  answer(name: string, value: (args: Record<string, unknown>) => unknown): this;
  answer(name: string, value: unknown): this;
  answer(name: string, value: Answer): this {
    this.failures.delete(name);
    this.answers.set(name, value);
    return this;
  }

  /** The command rejects with `error` (a plain string, as the shell rejects). */
  fail(name: string, error: unknown): this {
    this.failures.set(name, error);
    return this;
  }

  async invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ name, args });
    await Promise.resolve();
    if (this.failures.has(name)) throw this.failures.get(name);
    const a = this.answers.get(name);
    return (await (typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : (a ?? null))) as T;
  }

  listen<T>(event: string, handler: (e: BridgeEvent<T>) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const h = handler as (e: BridgeEvent) => void;
    set.add(h);
    return () => set!.delete(h);
  }

  emit(event: string, payload: unknown = null): void {
    for (const h of Array.from(this.listeners.get(event) ?? [])) h({ event, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  named(name: string) {
    return this.calls.filter((c) => c.name === name);
  }
}

export type Line = { level: "log" | "info" | "warn" | "error" | "debug"; args: unknown[] };

/** Records console output while the test runs (and keeps it off the test's own output). */
const originalConsole = { ...console };

export function recordConsole(t: { after(fn: () => void): void }): Line[] {
  const lines: Line[] = [];
  const saved = originalConsole;
  for (const level of ["log", "info", "warn", "error", "debug"] as const) {
    console[level] = (...args: unknown[]) => {
      lines.push({ level, args });
    };
  }
  t.after(() => {
    for (const level of ["log", "info", "warn", "error", "debug"] as const) console[level] = saved[level];
  });
  return lines;
}

/** Lets every pending promise callback run. */
export function settle(): Promise<void> {
  return new Promise((resolve) => setImmediate(resolve));
}

export function deferred<T = void>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class MapStorage {
  readonly map = new Map<string, string>();
  getItem(k: string) {
    return this.map.has(k) ? this.map.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, v);
  }
}

/** Fake timers for the global setTimeout/setInterval (Node's own mock cannot clear an interval
 *  from inside its callback). `tick` runs every timer that falls due, in time order. */
export class FakeTimers {
  now = 0;
  private nextId = 1;
  private readonly timers = new Map<number, { at: number; every: number | null; fn: () => void }>();
  private saved: Record<string, unknown> = {};

  install(t: { after(fn: () => void): void }): this {
    const g = globalThis as unknown as Record<string, unknown>;
    for (const k of ["setTimeout", "clearTimeout", "setInterval", "clearInterval"]) this.saved[k] = g[k];
    g.setTimeout = (fn: () => void, ms = 0) => this.add(fn, ms, null);
    g.setInterval = (fn: () => void, ms = 0) => this.add(fn, ms, ms);
    g.clearTimeout = g.clearInterval = (id: number) => {
      this.timers.delete(id);
    };
    t.after(() => Object.assign(g, this.saved));
    return this;
  }

  tick(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      let next: [number, { at: number; every: number | null; fn: () => void }] | null = null;
      for (const e of this.timers) if (e[1].at <= end && (!next || e[1].at < next[1].at)) next = e;
      if (!next) break;
      const [id, timer] = next;
      this.now = timer.at;
      if (timer.every === null) this.timers.delete(id);
      else timer.at += Math.max(1, timer.every);
      timer.fn();
    }
    this.now = end;
  }

  pending(): number {
    return this.timers.size;
  }

  private add(fn: () => void, ms: number, every: number | null): number {
    const id = this.nextId++;
    this.timers.set(id, { at: this.now + Math.max(0, ms), every, fn });
    return id;
  }
}
