// The desktop's notification area for the program's tray icon (tests/shell's host, as a program),
// and a person's way of using the icon's menu: click the icon, arrow down, Enter.
import { spawn, execFileSync } from "node:child_process";
import path from "node:path";
import { waitFor as waitForState } from "./wait.mjs";

export async function startTray({ buildDir, env, display, x, y }) {
  const host = spawn(path.join(buildDir, "tests", "shell", "orvel_tray_host"), [display, String(x), String(y)], {
    env, stdio: ["pipe", "pipe", "inherit"],
  });
  let state = { docked: 0, x: 0, y: 0, popups: 0 };
  let buffered = "";
  host.stdout.on("data", (d) => {
    buffered += d;
    let i;
    while ((i = buffered.indexOf("\n")) >= 0) {
      state = JSON.parse(buffered.slice(0, i));
      buffered = buffered.slice(i + 1);
    }
  });
  // The host's last report goes into the error: it says what the tray did instead.
  const waitFor = (what, fn, timeoutMs = 15000) =>
    waitForState(`the tray's ${what}`, () => fn(state), { timeoutMs, intervalMs: 50 }).catch((e) => {
      throw new Error(`${e.message}; tray: ${JSON.stringify(state)}`);
    });
  const xdotool = (...args) => execFileSync("xdotool", args, { env, stdio: "ignore" });
  return {
    // Waits until the program's icon has docked (`count` icons in all).
    docked: (count = 1) => waitFor(`${count} docked icon(s)`, (s) => s.docked >= count),
    // Opens the icon's menu and chooses its `n`-th enabled item (1: Show).
    async choose(n) {
      await waitFor("a docked icon", (s) => s.docked > 0);
      const before = state.popups;
      for (let attempt = 0; ; attempt++) {
        xdotool("mousemove", String(state.x), String(state.y), "click", "1");
        try {
          await waitFor("the menu", (s) => s.popups > before, 1000);
          break;
        } catch (e) {
          if (attempt >= 9) throw e;  // the icon may still be settling into the tray
        }
      }
      xdotool("key", ...Array(n).fill("Down"), "Return");
      await waitFor("the menu to close", (s) => s.popups === before);
    },
    stop() {
      host.stdin.end();
      host.kill("SIGTERM");
    },
  };
}
