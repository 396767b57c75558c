// The window's footprint as a user's system monitor shows it: the memory of each of the program's
// processes (the program, the web engine's web and network processes, the publisher when it runs
// apart) idle on the terms screen, idle signed in, and streaming 1080p60; and the time from the
// program's start to its first screen drawn. Medians of several runs. Not part of `make test`.
//
//   node --experimental-websocket tests/product/window_footprint_benchmark.mjs [--build DIR]
//        [--runs 5] [--starts 8] [--settle 15] [--stream-seconds 20] [--screenshot FILE.ppm]
//
// PSS divides each shared page among the processes that map it, so it falls when other programs
// on the machine map the same libraries (another copy of the web engine, say) and rises when they
// end; private dirty memory (pages the processes wrote and share with nobody) does not, and is
// printed beside it.
//
// Memory: each run is a first launch on a fresh user profile, driven through WebKitWebDriver on a
// 1920x1080 virtual desktop (Xvfb, the moving demo scene, a PulseAudio null sink) against the
// service stand-in; the readings are taken `--settle` seconds after the terms screen is up, again
// after signing in, and `--stream-seconds` after "Start streaming" reads Live (the stand-in
// receives the stream; no viewer).
// First paint: the program started directly (no WebDriver) on a plain grey backdrop, its window's
// pixels read from the X server every 5 ms until the page has drawn something on them
// (tests/shell/first_paint_probe.cpp); the time counts from just before the program is started.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { parseArgs } from "node:util";
import * as page from "../../scripts/walkthrough/lib/page.mjs";
import { fmtMb, median, programProcesses } from "../../scripts/walkthrough/lib/processes.mjs";
import { freshProfile, startWalk, TOP } from "../../scripts/walkthrough/lib/session.mjs";

const { values: opts } = parseArgs({
  options: {
    build: { type: "string", default: path.join(TOP, "build") },
    runs: { type: "string", default: "5" },
    starts: { type: "string", default: "8" },
    settle: { type: "string", default: "15" },
    "stream-seconds": { type: "string", default: "20" },
    screenshot: { type: "string" },
  },
});
const buildDir = path.resolve(opts.build);
const runs = Number(opts.runs);
const starts = Number(opts.starts);
const settle = Number(opts.settle);
const streamSeconds = Number(opts["stream-seconds"]);
const say = (text) => console.log(`footprint: ${text}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let walk = null;
const finish = async (code) => {
  await walk?.end();
  process.exit(code);
};
process.on("SIGINT", () => void finish(130));
process.on("SIGTERM", () => void finish(143));

// A first launch: the walk's desktop and stand-in, a user profile of its own.
function useFreshProfile(n) {
  walk.env = { ...walk.env, ...freshProfile(path.join(walk.root, `user-${n}-${Date.now()}`)) };
}

function summarise(title, readings) {
  console.log(`\n=== ${title} (median of ${readings.length})`);
  const roles = [...new Set(readings.flatMap((r) => r.map((p) => p.role)))];
  const row = (role, pick) => {
    const rss = median(readings.map((r) => pick(r, "rss")));
    const pss = median(readings.map((r) => pick(r, "pss")));
    const uss = median(readings.map((r) => pick(r, "uss")));
    const thr = median(readings.map((r) => pick(r, "threads")));
    console.log(`${role.padEnd(10)} rss ${fmtMb(rss).padStart(7)} MB  pss ${fmtMb(pss).padStart(7)} MB  ` +
      `private dirty ${fmtMb(uss).padStart(7)} MB  threads ${thr}`);
    return { rss, pss, uss };
  };
  for (const role of roles) row(role, (r, k) => r.find((p) => p.role === role)?.[k] ?? 0);
  return row("total", (r, k) => r.reduce((a, p) => a + p[k], 0));
}

try {
  walk = await startWalk({ buildDir, test: true });
  say(`virtual desktop ${walk.desktop.display} (1920x1080), service stand-in at ${walk.serviceUrl}`);

  // Start to first paint, on a quiet desktop: the scene is the only other thing drawing.
  const probe = path.join(buildDir, "tests", "shell", "orvel_first_paint_probe");
  const paints = [];
  for (let n = 0; n < starts; n++) {
    useFreshProfile(`start${n}`);
    const args = [];
    if (opts.screenshot && n === 0) args.push("--screenshot", opts.screenshot);
    const r = spawnSync(probe, [...args, path.join(buildDir, "orvelstream")], { env: walk.env, encoding: "utf8", timeout: 60000 });
    const m = /\{.*\}/.exec(r.stdout || "");
    if (r.status !== 0 || !m) throw new Error(`the first-paint probe failed: ${r.stderr || r.stdout}`);
    const got = JSON.parse(m[0]);
    paints.push(got);
    say(`start ${n + 1}: window mapped at ${got.mapped_ms} ms, first screen drawn at ${got.first_paint_ms} ms`);
    await sleep(1000);
  }

  const terms = [];
  const signedIn = [];
  const streaming = [];
  for (let n = 0; n < runs; n++) {
    useFreshProfile(`run${n}`);
    const wd = await walk.launch();
    const driverPid = wd.driver.pid;
    await wd.waitFor("the terms view", "return !!document.querySelector('.tos-view') && !document.querySelector('.root-loading')");
    await sleep(settle * 1000);
    terms.push(programProcesses(driverPid));
    await page.acceptTerms(wd);
    await page.signIn(wd, `footprint${n}@example.com`, walk.codes);
    await page.waitForRoomTitle(wd);
    await sleep(settle * 1000);
    signedIn.push(programProcesses(driverPid));
    const started = await page.startStreaming(wd);
    if (started !== "Live") throw new Error(`the stream did not start: ${started}`);
    await sleep(streamSeconds * 1000);
    streaming.push(programProcesses(driverPid));
    await page.stopStreaming(wd);
    const total = (r, k) => fmtMb(r.reduce((a, p) => a + p[k], 0));
    say(`run ${n + 1}: PSS terms ${total(terms[n], "pss")}, signed in ${total(signedIn[n], "pss")}, streaming ${total(streaming[n], "pss")} MB`);
    await wd.quit();
    walk.windows.splice(walk.windows.indexOf(wd), 1);
  }

  const paint = paints.map((p) => p.first_paint_ms);
  console.log(`\n=== start to first screen drawn (${starts} starts): median ${median(paint)} ms, ` +
    `min ${Math.min(...paint)}, max ${Math.max(...paint)}; window mapped: median ${median(paints.map((p) => p.mapped_ms))} ms`);
  if (runs === 0) await finish(0);
  const a = summarise(`idle, terms screen, ${settle} s after it is up`, terms);
  const b = summarise(`idle, signed in, ${settle} s after the room is shown`, signedIn);
  const c = summarise(`streaming 1080p60, ${streamSeconds} s after Live`, streaming);
  console.log("\n=== the figures");
  const figures = (x) => `PSS ${fmtMb(x.pss)} MB  RSS ${fmtMb(x.rss)} MB  private dirty ${fmtMb(x.uss)} MB`;
  console.log(`idle (terms)      ${figures(a)}`);
  console.log(`idle (signed in)  ${figures(b)}`);
  console.log(`streaming 1080p60 ${figures(c)}`);
  console.log(`start -> first paint ${median(paint)} ms (median)`);
  console.log(`load average at the end: ${fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
  await finish(0);
} catch (e) {
  console.error(`footprint: ${e.message}`);
  const log = walk?.programLog && fs.existsSync(walk.programLog) ? fs.readFileSync(walk.programLog, "utf8") : "";
  const lines = log.trim().split("\n").filter((l) => l && !/\] stats: /.test(l));
  if (lines.length) console.error(`footprint: the program's last log lines:\n${lines.slice(-30).join("\n")}`);
  await finish(1);
}
