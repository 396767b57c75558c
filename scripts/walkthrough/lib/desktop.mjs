// A throw-away desktop for the end-to-end test: Xvfb on a free display, a private PulseAudio with
// a null sink as default output, and the demo scene (moving picture, 440 Hz tone) on both.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { waitFor } from "./wait.mjs";

function run(cmd, args, env) {
  return new Promise((resolve) => {
    const p = spawn(cmd, args, { env, stdio: "ignore" });
    p.on("exit", (code) => resolve(code === 0));
    p.on("error", () => resolve(false));
  });
}

export async function startDesktop({ buildDir, width = 1920, height = 1080 }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvel-desktop-"));
  const children = [];
  const stop = async () => {
    for (const c of children.reverse()) {
      if (c.exitCode === null && c.signalCode === null) {
        c.kill("SIGTERM");
        await Promise.race([new Promise((r) => c.once("exit", r)), new Promise((r) => setTimeout(r, 3000))]);
        if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
      }
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    // The X server picks a free display number and writes it to the pipe given as fd 3.
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "+extension", "RANDR", "-nolisten", "tcp", "-noreset"],
      { stdio: ["ignore", "ignore", "ignore", "pipe"] });
    children.push(xvfb);
    const display = await new Promise((resolve, reject) => {
      let text = "";
      const t = setTimeout(() => reject(new Error("Xvfb did not report a display within 20 s")), 20000);
      xvfb.stdio[3].on("data", (d) => {
        text += d;
        if (text.includes("\n")) { clearTimeout(t); resolve(`:${text.trim()}`); }
      });
      xvfb.on("exit", () => reject(new Error("Xvfb exited")));
    });

    const pulseEnv = {
      ...process.env,
      HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: path.join(dir, "config"),
      PULSE_RUNTIME_PATH: path.join(dir, "runtime"), PULSE_STATE_PATH: path.join(dir, "state"),
      DBUS_SESSION_BUS_ADDRESS: "disabled:", DISPLAY: "",
    };
    const socket = path.join(dir, "native");
    const pulse = spawn("pulseaudio", [
      "--daemonize=no", "-n", "--system=false", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=false",
      "--log-target=stderr", "--log-level=error",
      "-L", `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
      "-L", "module-null-sink sink_name=orvel_null rate=48000 channels=2",
    ], { env: pulseEnv, stdio: "ignore" });
    children.push(pulse);
    // An X session of its own: a program started here must not find the real desktop's Wayland
    // compositor (and capture that through its portal) instead of this display.
    /** @type {NodeJS.ProcessEnv} */
    const env = { ...process.env, DISPLAY: display, PULSE_SERVER: `unix:${socket}`, XDG_SESSION_TYPE: "x11" };
    delete env.WAYLAND_DISPLAY;
    await waitFor("PulseAudio", () => run("pactl", ["info"], env), { timeoutMs: 20000, intervalMs: 50 });

    const scene = spawn(path.join(buildDir, "tests", "webrtc_pub", "publisher", "orvel_demo_desktop"), ["--tone-hz", "440", "--fps", "60"], { env, stdio: "ignore" });
    children.push(scene);
    await new Promise((r) => setTimeout(r, 500));
    if (scene.exitCode !== null) throw new Error("the demo scene exited");
    return { env, display, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}
