// Everything one walk through the product needs, started in order and ended in reverse: a virtual
// desktop, the service stand-in on the address the program was built for, and the program's
// window on a fresh user profile, driven through WebKitWebDriver.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startStandIn } from "../../../devservice/child.js";
import { startDesktop } from "./desktop.mjs";
import { startTray } from "./tray.mjs";
import { startProgramWindow } from "./webdriver.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const TOP = path.resolve(here, "..", "..", "..");

// The service address and anonymous key the program in `buildDir` was built with.
export function buildSettings(buildDir) {
  const cache = fs.readFileSync(path.join(buildDir, "CMakeCache.txt"), "utf8");
  const setting = (name) => {
    const m = new RegExp(`^${name}:[A-Z]+=(.*)$`, "m").exec(cache);
    if (!m) throw new Error(`${name} is not set in ${buildDir}/CMakeCache.txt`);
    return m[1];
  };
  return { serviceUrl: setting("ORVEL_SERVICE_URL"), anonKey: setting("ORVEL_SERVICE_ANON_KEY") };
}

// Whether anything answers HTTP at `url`.
export async function answers(url) {
  try {
    await fetch(url, { signal: AbortSignal.timeout(1000) });
    return true;
  } catch {
    return false;
  }
}

// A fresh user: own data, configuration and cache folders, as on a first launch.
export function freshProfile(root) {
  const env = {};
  for (const [name, sub] of [["XDG_DATA_HOME", "data"], ["XDG_CONFIG_HOME", "config"], ["XDG_CACHE_HOME", "cache"]]) {
    env[name] = path.join(root, sub);
    fs.mkdirSync(env[name], { recursive: true });
  }
  return env;
}

// Starts the pieces; `onLine` sees the stand-in's console lines. Returns the running set with
// `launch()` (the program's window, again after a quit) and `end()`.
export async function startWalk({ buildDir, standInArgs = [], test = false, onLine = null, desktop = true }) {
  const { serviceUrl, anonKey } = buildSettings(buildDir);
  const port = Number(new URL(serviceUrl).port || 80);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "orvel-walk-"));
  const ended = [];
  const walk = { serviceUrl, anonKey, root, windows: [], standIn: null, desktop: null };
  walk.end = async () => {
    for (const w of walk.windows.splice(0)) await w.quit().catch(() => {});
    for (const stop of ended.reverse()) await Promise.resolve().then(stop).catch(() => {});
    fs.rmSync(root, { recursive: true, force: true });
  };
  try {
    if (await answers(serviceUrl)) {
      throw new Error(`something already answers at ${serviceUrl}: stop it first (this walk starts its own service stand-in there)`);
    }
    if (desktop) {
      walk.desktop = await startDesktop({ buildDir });
      ended.push(() => walk.desktop.stop());
    }
    // The service can be taken down and brought back on the same address with the same data.
    walk.startStandIn = async () => {
      walk.standIn = await startStandIn({
        port,
        dataDir: path.join(root, "service"),
        test,
        args: ["--anon-key", anonKey, ...standInArgs],
        echo: onLine,
      });
      return walk.standIn;
    };
    await walk.startStandIn();
    ended.push(() => walk.standIn.stop());
    walk.profile = freshProfile(path.join(root, "user"));
    walk.env = { ...(walk.desktop ? walk.desktop.env : process.env), ...walk.profile };
    // The program's tray talks to a desktop's session bus when there is one; a walk has its own.
    delete walk.env.DBUS_SESSION_BUS_ADDRESS;
    walk.programLog = path.join(root, "program.log");
    // A notification area in the top right corner of the virtual desktop.
    walk.startTray = async () => {
      walk.tray = await startTray({ buildDir, env: walk.env, display: walk.desktop.display, x: 1920 - 24, y: 0 });
      ended.push(() => walk.tray.stop());
      return walk.tray;
    };
    walk.launch = async () => {
      const wd = await startProgramWindow({ program: path.join(buildDir, "orvelstream"), env: walk.env, logPath: walk.programLog });
      walk.windows.push(wd);
      await wd.waitFor("the page", "return document.readyState === 'complete' && !!window.__ORVEL__", [], 30000);
      return wd;
    };
    // One-time codes as the service prints them: mark() before asking, then codeFor(email, mark).
    // With the test controls on, a walk may sign one address in again within the minute the
    // service allows between codes: the address's sign-in limits are reset once its code is read.
    walk.codes = {
      mark: () => walk.standIn.lines.length,
      codeFor: async (email, since) => {
        const code = await walk.standIn.codeFor(email, since);
        if (test) await fetch(`${walk.standIn.url}/__test/sign-in-limits?email=${encodeURIComponent(email)}`, { method: "DELETE" });
        return code;
      },
    };
    return walk;
  } catch (e) {
    await walk.end();
    throw e;
  }
}
