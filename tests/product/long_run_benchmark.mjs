// The long run: the real window streams 1080p60 for a long time while a Chromium viewer watches,
// and every interval the memory, threads and open descriptors of each of the program's processes
// are read. Prints one line per reading and at the end how much each process grew from the first
// reading after the warm-up to the last. Not part of `make test`.
//
//   node --experimental-websocket tests/product/long_run_benchmark.mjs [--build DIR]
//        [--minutes 120] [--interval 60] [--warmup 60] [--csv FILE] [--program-log FILE]
//
// Everything runs on this machine: a virtual desktop (Xvfb, the moving time-code scene, a
// PulseAudio null sink), the service stand-in on the address the program was built for, the
// program's window driven through WebKitWebDriver (terms, sign-in, "Start streaming" as a person
// clicks them), and a Chromium viewer on the stand-in's watch page.
//
// Readings wander by a few MB and threads (worker threads that start and end; PSS divides each
// shared page among all the processes that map it, so it moves whenever other programs using the
// same libraries start or end): growth is the median of the last few readings (up to 5) less the
// median of the first few after the warm-up, per process and in total. The verdict is on resident
// memory and on private dirty memory (pages the processes wrote and share with nobody, where a leak
// lands, whatever else runs); PSS is printed beside them.
//
// Exit status: 0 when the run ended within the limits (memory grew less than 5 MB, no more threads
// or descriptors), 3 when it ended outside them, 1 when the run itself failed.
import fs from "node:fs";
import path from "node:path";
import { parseArgs } from "node:util";
import * as page from "../../scripts/walkthrough/lib/page.mjs";
import { fmtMb, mb, median, programProcesses } from "../../scripts/walkthrough/lib/processes.mjs";
import { startWalk, TOP } from "../../scripts/walkthrough/lib/session.mjs";
import { startViewer } from "../../scripts/walkthrough/lib/viewer.mjs";

const { values: opts } = parseArgs({
  options: {
    build: { type: "string", default: path.join(TOP, "build") },
    minutes: { type: "string", default: "120" },
    interval: { type: "string", default: "60" },
    warmup: { type: "string", default: "60" },
    csv: { type: "string" },
    "program-log": { type: "string" },
  },
});
const minutes = Number(opts.minutes);
const interval = Number(opts.interval);
const warmup = Number(opts.warmup);
if (!(minutes > 0) || !(interval > 0) || !(warmup >= 0) || warmup >= minutes * 60) {
  console.error("long run: --minutes and --interval must be positive and --warmup shorter than the run");
  process.exit(1);
}
const GROWTH_LIMIT_MB = 5;
const say = (text) => console.log(`long run: ${text}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let walk = null;
let viewer = null;
const finish = async (code) => {
  if (opts["program-log"] && walk?.programLog && fs.existsSync(walk.programLog)) fs.copyFileSync(walk.programLog, opts["program-log"]);
  await viewer?.close();
  await walk?.end();
  process.exit(code);
};
process.on("SIGINT", () => void finish(130));
process.on("SIGTERM", () => void finish(143));

function total(procs) {
  const sum = (key) => procs.reduce((a, p) => a + p[key], 0);
  return { role: "total", rss: sum("rss"), pss: sum("pss"), uss: sum("uss"), threads: sum("threads"), fds: sum("fds") };
}

function line(seconds, procs, viewerNote) {
  const parts = [...procs, total(procs)].map(
    (p) => `${p.role}${p.pid ? ` ${p.pid}` : ""}: rss ${fmtMb(p.rss)} pss ${fmtMb(p.pss)} private dirty ${fmtMb(p.uss)} MB, ${p.threads} thr, ${p.fds} fd`);
  return `[${String(Math.round(seconds)).padStart(5)} s] ${parts.join(" | ")} | ${viewerNote}`;
}

const began = Date.now();
try {
  walk = await startWalk({ buildDir: path.resolve(opts.build), test: true });
  say(`virtual desktop ${walk.desktop.display}, service stand-in at ${walk.serviceUrl}`);
  const wd = await walk.launch();
  await page.acceptTerms(wd);
  await page.signIn(wd, "longrun@example.com", walk.codes);
  await page.waitForRoomTitle(wd);
  const started = await page.startStreaming(wd);
  if (started !== "Live") throw new Error(`the stream did not start: ${started}`);
  let input = null;
  for (const deadline = Date.now() + 20000; !input && Date.now() < deadline; await sleep(200)) {
    const inputs = await (await fetch(`${walk.serviceUrl}/__test/live-inputs`)).json();
    input = inputs.find((i) => i.live);
  }
  if (!input) throw new Error("no live input at the service 20 s after Start streaming");
  viewer = await startViewer(input.whep_url.replace("/whep/", "/watch/"));
  const playing = await viewer.waitUntilPlaying(60000);
  say(`streaming after ${((Date.now() - began) / 1000).toFixed(0)} s of setting up: the viewer plays ${playing.width}x${playing.height}; ` +
    `reading every ${interval} s for ${minutes} min`);

  const csv = opts.csv ? fs.openSync(opts.csv, "w") : null;
  if (csv !== null) fs.writeSync(csv, "seconds,role,pid,rss_bytes,pss_bytes,private_dirty_bytes,threads,fds,viewer_fps,status\n");
  const t0 = Date.now();
  const readings = [];
  let last = await viewer.stats();
  let stalls = 0;
  let notLive = 0;
  for (let k = 1; k * interval <= minutes * 60; k++) {
    await sleep(Math.max(0, t0 + k * interval * 1000 - Date.now()));
    const seconds = (Date.now() - t0) / 1000;
    const procs = programProcesses(walk.windows[0].driver.pid);
    const now = await viewer.stats().catch(() => null);
    const fps = now && last ? (now.framesDecoded - last.framesDecoded) / interval : 0;
    if (now) last = now;
    const status = await page.status(wd).catch((e) => `unreadable (${e.message})`);
    if (fps < 1) stalls++;
    if (status !== "Live") notLive++;
    readings.push({ seconds, procs });
    console.log(line(seconds, procs, `viewer ${fps.toFixed(1)} fps, status ${status}`));
    if (csv !== null) {
      for (const p of [...procs, total(procs)]) {
        fs.writeSync(csv, `${seconds.toFixed(0)},${p.role},${p.pid || ""},${p.rss},${p.pss},${p.uss},${p.threads},${p.fds},${fps.toFixed(1)},${status}\n`);
      }
    }
  }
  if (csv !== null) fs.closeSync(csv);
  const stopped = await page.stopStreaming(wd).catch((e) => `not stopped: ${e.message}`);

  // Growth from the first readings after the warm-up (the stream's buffers and caches have filled
  // by then) to the last ones, per process (matched by role and pid) and in total.
  const settled = readings.filter((r) => r.seconds >= warmup);
  const k = Math.max(1, Math.min(5, Math.floor(settled.length / 3)));
  const head = settled.slice(0, k);
  const tail = settled.slice(-k);
  console.log(`\n=== growth: readings at ${head.map((r) => Math.round(r.seconds)).join(", ")} s ` +
    `-> ${tail.map((r) => Math.round(r.seconds)).join(", ")} s of streaming (medians)`);
  const at = (set, pid) => {
    const found = set.map((r) => r.procs.find((p) => p.pid === pid)).filter(Boolean);
    if (found.length < set.length) return null;
    const m = (key) => median(found.map((p) => p[key]));
    return { role: found[0].role, pid, rss: m("rss"), pss: m("pss"), uss: m("uss"), threads: m("threads"), fds: m("fds") };
  };
  const totalAt = (set) => {
    const m = (key) => median(set.map((r) => total(r.procs)[key]));
    return { role: "total", rss: m("rss"), pss: m("pss"), uss: m("uss"), threads: m("threads"), fds: m("fds") };
  };
  const rows = [];
  const pids = [...new Set(settled.flatMap((r) => r.procs.map((p) => p.pid)))];
  for (const pid of pids) {
    const a = at(head, pid);
    const b = at(tail, pid);
    if (a && b) rows.push([a, b]);
    else console.log(`pid ${pid} (${settled.flatMap((r) => r.procs).find((p) => p.pid === pid).role}) was not there throughout`);
  }
  rows.push([totalAt(head), totalAt(tail)]);
  const sign = (x) => (x >= 0 ? `+${x.toFixed(1)}` : x.toFixed(1));
  const isign = (x) => (x >= 0 ? `+${x}` : `${x}`);
  for (const [a, b] of rows) {
    console.log(`${a.role.padEnd(9)} pss ${fmtMb(a.pss)} -> ${fmtMb(b.pss)} MB (${sign(mb(b.pss - a.pss))}), ` +
      `rss ${fmtMb(a.rss)} -> ${fmtMb(b.rss)} MB (${sign(mb(b.rss - a.rss))}), ` +
      `private dirty ${fmtMb(a.uss)} -> ${fmtMb(b.uss)} MB (${sign(mb(b.uss - a.uss))}), ` +
      `threads ${a.threads} -> ${b.threads} (${isign(b.threads - a.threads)}), fds ${a.fds} -> ${b.fds} (${isign(b.fds - a.fds)})`);
  }
  const [t1, t2] = rows[rows.length - 1];
  const failures = [];
  if (mb(t2.uss - t1.uss) >= GROWTH_LIMIT_MB) failures.push(`private dirty memory grew ${mb(t2.uss - t1.uss).toFixed(1)} MB`);
  if (mb(t2.rss - t1.rss) >= GROWTH_LIMIT_MB) failures.push(`RSS grew ${mb(t2.rss - t1.rss).toFixed(1)} MB`);
  if (t2.threads > t1.threads) failures.push(`${t2.threads - t1.threads} more threads`);
  if (t2.fds > t1.fds) failures.push(`${t2.fds - t1.fds} more descriptors`);
  console.log(`viewer: ${stalls} of ${readings.length} intervals under 1 frame a second; status other than Live in ${notLive}; after the run: ${stopped}`);
  if (failures.length) {
    console.log(`verdict: OUTSIDE the limits (growth under ${GROWTH_LIMIT_MB} MB, no more threads or descriptors): ${failures.join(", ")}`);
    await finish(3);
  } else {
    console.log(`verdict: within the limits: total memory grew less than ${GROWTH_LIMIT_MB} MB (RSS ${sign(mb(t2.rss - t1.rss))}, private dirty ${sign(mb(t2.uss - t1.uss))}; PSS ${sign(mb(t2.pss - t1.pss))} MB), no more threads or descriptors`);
    await finish(0);
  }
} catch (e) {
  console.error(`long run: ${e.message}`);
  const log = walk?.programLog && fs.existsSync(walk.programLog) ? fs.readFileSync(walk.programLog, "utf8") : "";
  const lines = log.trim().split("\n").filter((l) => l && !/\] stats: /.test(l));
  if (lines.length) console.error(`long run: the program's last log lines:\n${lines.slice(-30).join("\n")}`);
  await finish(1);
}
