// Where the window's start-up time goes: starts the program under strace (only the file opens,
// program starts and socket connects are traced, so it runs at nearly full speed) and prints, as
// medians of several starts, the moments that split a start into its steps:
//
//   the program's libraries loaded     its first connection to the X server (GTK opens the display)
//   display open, window being set up  the program creates the page's data folder (window `main`)
//   the program's GL driver loaded     it opens Mesa's driver: the web engine's display, made when
//                                      the engine is set up (GTK's own probe is off)
//   network process started            WebKitNetworkProcess starts
//   web process started                WebKitWebProcess starts (the view loads the page)
//   web process libraries loaded       the web process's first connection to the X server
//   web process GL driver loaded       it opens Mesa's driver (the web engine's display, even though
//                                      the page is drawn in software)
//   web process fonts                  it reads the font configuration (the page is being laid out)
//   page running                       the page's first storage command reaches the program
//
// Each start is a first launch on a fresh user profile, on the same virtual desktop and stand-in as
// the footprint benchmark (window_footprint_benchmark.mjs, which measures the first paint itself).
// Not part of `make test`.
//
//   node --experimental-websocket tests/product/startup_timeline.mjs [--build DIR] [--starts 6]
//        [--seconds 8]
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { parseArgs } from "node:util";
import { median } from "../../scripts/walkthrough/lib/processes.mjs";
import { freshProfile, startWalk, TOP } from "../../scripts/walkthrough/lib/session.mjs";

const { values: opts } = parseArgs({
  options: {
    build: { type: "string", default: path.join(TOP, "build") },
    starts: { type: "string", default: "6" },
    seconds: { type: "string", default: "8" },
  },
});
const buildDir = path.resolve(opts.build);
const program = path.join(buildDir, "orvelstream");
const starts = Number(opts.starts);
const seconds = Number(opts.seconds);
const say = (text) => console.log(`startup: ${text}`);

// [label, process, pattern]: the first traced line of that process matching the pattern.
const MARKS = [
  ["the program's libraries loaded", "program", /connect\(.*X11-unix/],
  ["display open, window being set up", "program", /openat\(.*\/webview"/],
  ["the program's GL driver loaded", "program", /openat\(.*_dri\.so"/],
  ["network process started", "network", /execve\(/],
  ["web process started", "web", /execve\(/],
  ["web process libraries loaded", "web", /connect\(.*X11-unix/],
  ["web process GL driver loaded", "web", /openat\(.*_dri\.so"/],
  ["web process fonts", "web", /openat\(.*fonts\.conf"/],
  ["page running", "program", /openat\(.*\/kv"/],
];

// The trace's lines as {pid, t (s), call}, failed calls left out.
function readTrace(file) {
  return fs
    .readFileSync(file, "utf8")
    .split("\n")
    .map((line) => /^(\d+) (\d+\.\d+) (.*)$/.exec(line))
    .filter((m) => m && !m[3].includes("= -1 "))
    .map((m) => ({ pid: m[1], t: Number(m[2]), call: m[3] }));
}

function timeline(lines) {
  // A process started: the program it runs is execve's first argument (`timeout`'s start names
  // the program too, among its arguments).
  const started = (re) => lines.find((l) => re.test(l.call));
  const exec = started(new RegExp(`^execve\\("${program.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}"`));
  if (!exec) throw new Error("the program's start is not in the trace");
  const pids = {
    program: exec.pid,
    network: started(/^execve\("[^"]*\/WebKitNetworkProcess"/)?.pid,
    web: started(/^execve\("[^"]*\/WebKitWebProcess"/)?.pid,
  };
  return MARKS.map(([label, role, re]) => {
    const hit = lines.find((l) => l.pid === pids[role] && re.test(l.call));
    return [label, hit ? Math.round((hit.t - exec.t) * 1000) : null];
  });
}

let walk = null;
try {
  walk = await startWalk({ buildDir, test: true });
  say(`virtual desktop ${walk.desktop.display}, service stand-in at ${walk.serviceUrl}`);
  const runs = [];
  for (let n = 0; n < starts; n++) {
    const env = { ...walk.env, ...freshProfile(path.join(walk.root, `timeline-${n}-${Date.now()}`)) };
    const trace = path.join(walk.root, `timeline-${n}.strace`);
    const r = spawnSync(
      "strace",
      ["-f", "--seccomp-bpf", "-ttt", "-e", "trace=openat,execve,connect", "-o", trace,
        "timeout", String(seconds), program],
      { env, encoding: "utf8", timeout: (seconds + 30) * 1000 },
    );
    if (r.error) throw new Error(`strace could not run: ${r.error.message}`);
    const marks = timeline(readTrace(trace));
    runs.push(marks);
    say(`start ${n + 1}: ${marks.map(([label, ms]) => `${label} ${ms ?? "-"}`).join(" | ")}`);
  }
  console.log(`\n=== start-up timeline, ms from the program's start (median of ${runs.length})`);
  let previous = 0;
  for (let i = 0; i < MARKS.length; i++) {
    const values = runs.map((r) => r[i][1]).filter((v) => v !== null);
    if (values.length === 0) {
      console.log(`${MARKS[i][0].padEnd(36)}      -`);
      continue;
    }
    const at = median(values);
    console.log(`${MARKS[i][0].padEnd(36)} ${String(Math.round(at)).padStart(6)}  (+${Math.round(at - previous)})`);
    previous = at;
  }
  console.log(`load average at the end: ${fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
  await walk.end();
} catch (e) {
  console.error(`startup: ${e.message}`);
  await walk?.end();
  process.exit(1);
}
