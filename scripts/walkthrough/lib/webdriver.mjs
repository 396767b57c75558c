// A small W3C WebDriver client for WebKitWebDriver: starts the driver, which starts the program
// with --automation in the given environment, and drives its window as a person would (find,
// click, type) or reads it with script.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import { sleep, waitFor } from "./wait.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = /** @type {import("node:net").AddressInfo} */ (server.address());
      server.close(() => resolve(port));
    });
  });
}

export class WebDriverError extends Error {}

// Starts WebKitWebDriver and one session on `program` (run with `args` and `env`). The driver's
// and the program's output go to `logPath`.
export async function startProgramWindow({ program, args = ["--automation"], env = process.env, logPath }) {
  const port = await freePort();
  const log = fs.openSync(logPath, "a");
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", log, log] });
  fs.closeSync(log);
  const base = `http://127.0.0.1:${port}`;
  const wd = new WindowDriver(base, driver);
  try {
    await waitFor("WebKitWebDriver", () => wd.raw("GET", "/status").then((v) => v && v.ready, () => false), {
      intervalMs: 50,
      stopEarly: () => driver.exitCode !== null,
    });
    const session = await wd.raw("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args } } },
    });
    wd.session = session.sessionId;
    return wd;
  } catch (e) {
    await wd.quit();
    throw e;
  }
}

export class WindowDriver {
  constructor(base, driver) {
    this.base = base;
    this.driver = driver;
    this.session = null;
  }

  async raw(method, path, body) {
    const res = await fetch(`${this.base}${path}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(60000),
    });
    const json = await res.json().catch(() => ({}));
    if (!res.ok) {
      const v = json.value || {};
      throw new WebDriverError(`${method} ${path}: ${v.error || res.status}: ${v.message || ""}`);
    }
    return json.value;
  }

  command(method, path, body) {
    return this.raw(method, `/session/${this.session}${path}`, body);
  }

  execute(script, args = []) {
    return this.command("POST", "/execute/sync", { script, args });
  }

  // The script ends by calling its last argument with the result.
  executeAsync(script, args = []) {
    return this.command("POST", "/execute/async", { script, args });
  }

  // Waits until `script` returns something truthy; returns that. A failing script counts as not yet.
  waitFor(what, script, args = [], timeoutMs = 20000) {
    return waitFor(what, () => this.execute(script, args), { timeoutMs, retryErrors: true });
  }


  async find(css) {
    const found = await this.command("POST", "/element", { using: "css selector", value: css });
    return found[ELEMENT];
  }

  // The button whose text is `text`, clicked as a person clicks it.
  async clickButton(text, timeoutMs = 20000) {
    await this.waitFor(`an enabled "${text}" button`,
      "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === arguments[0] && !b.disabled)",
      [text], timeoutMs);
    const id = await this.execute(
      "const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0] && !b.disabled);" +
      "b.setAttribute('data-walk', 'target'); return true", [text]);
    if (!id) throw new WebDriverError(`no "${text}" button`);
    const element = await this.find("[data-walk=target]");
    await this.execute("document.querySelector('[data-walk=target]').removeAttribute('data-walk'); return true");
    await this.command("POST", `/element/${element}/click`, {});
  }

  async click(css) {
    await this.waitFor(css, "return !!document.querySelector(arguments[0])", [css]);
    await this.command("POST", `/element/${await this.find(css)}/click`, {});
  }

  async type(css, text) {
    await this.waitFor(css, "return !!document.querySelector(arguments[0])", [css]);
    await this.command("POST", `/element/${await this.find(css)}/value`, { text });
  }

  text(css) {
    return this.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null", [css]);
  }

  async screenshot(path) {
    const png = await this.command("GET", "/screenshot");
    fs.writeFileSync(path, Buffer.from(png, "base64"));
  }

  // Ends the session (the program with it) and the driver.
  async quit() {
    if (this.session) {
      await this.raw("DELETE", `/session/${this.session}`).catch(() => {});
      this.session = null;
    }
    if (this.driver.exitCode === null && this.driver.signalCode === null) {
      this.driver.kill("SIGTERM");
      await Promise.race([new Promise((r) => this.driver.once("exit", r)), sleep(3000)]);
      if (this.driver.exitCode === null && this.driver.signalCode === null) this.driver.kill("SIGKILL");
    }
  }
}
