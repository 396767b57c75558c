// `make run` without a display: the whole product on a virtual desktop, walked through as a new
// user would, while a viewer in the room watches. Prints what happens and what the viewer got.
//
//   node --experimental-websocket scripts/walkthrough/walk.mjs [--build DIR] [--seconds N]
// (N: how long the viewer watches once it plays; default 20)
import path from "node:path";
import { parseArgs } from "node:util";
import * as page from "./lib/page.mjs";
import { joinRoomAsMember } from "./lib/room_member.mjs";
import { startWalk, TOP } from "./lib/session.mjs";
import { startViewer } from "./lib/viewer.mjs";

const { values: opts } = parseArgs({
  options: { build: { type: "string", default: path.join(TOP, "build") }, seconds: { type: "string", default: "20" } },
});
const seconds = Number(opts.seconds);
const say = (text) => console.log(`run: ${text}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The service's console lines a newcomer cares about, as it prints them.
function serviceLine(line) {
  if (/one-time code|signed in|live input|publishing|no longer live|viewer is watching/.test(line)) console.log(`  service | ${line}`);
}

let walk = null;
let viewer = null;
let member = null;
const finish = async (code) => {
  await viewer?.close();
  await member?.leave();
  await walk?.end();
  process.exit(code);
};
process.on("SIGINT", () => void finish(130));
process.on("SIGTERM", () => void finish(143));

try {
  walk = await startWalk({ buildDir: path.resolve(opts.build), onLine: serviceLine });
  say(`virtual desktop ${walk.desktop.display} (1920x1080): a moving test scene, a 440 Hz tone on the sound server`);
  say(`service stand-in at ${walk.serviceUrl}`);

  const wd = await walk.launch();
  say("window open on a first launch: accepting the terms");
  await page.acceptTerms(wd);
  const email = "you@example.com";
  say(`signing in as ${email} with the one-time code the service prints`);
  await page.signIn(wd, email, walk.codes);
  say(`signed in; the room block shows "${await page.waitForRoomTitle(wd)}"`);

  member = await joinRoomAsMember({
    serviceUrl: walk.serviceUrl, anonKey: walk.anonKey, email: "viewer@example.com", codes: walk.codes, room: "DEMO",
  });
  say("a second member (viewer@example.com) is in the room's presence channel");

  const clicked = Date.now();
  const started = await page.startStreaming(wd);
  if (started !== "Live") throw new Error(`the stream did not start: ${started}`);
  say(`Start streaming -> Live in ${Date.now() - clicked} ms`);

  const deadline = Date.now() + 20000;
  while (!member.seen.some((s) => s.record.p2pStreamUrl) && Date.now() < deadline) await sleep(100);
  const announced = member.seen.find((s) => s.record.p2pStreamUrl);
  if (!announced) throw new Error("the room never saw the stream's presence record");
  const watchUrl = announced.record.p2pStreamUrl.replace("/whep/", "/watch/");
  say(`the room sees ${JSON.stringify(announced.record.displayName)} streaming; viewer page ${watchUrl}`);

  const opened = Date.now();
  viewer = await startViewer(watchUrl);
  await viewer.waitUntilPlaying();
  say(`the viewer plays picture and sound ${Date.now() - opened} ms after opening the page`);

  say(`the viewer watches for ${seconds} s`);
  const got = await viewer.measure(seconds * 1000);
  const heartbeats = member.seen.filter((s) => s.record.p2pStreamUrl).length;

  await page.stopStreaming(wd);
  say("Stop streaming -> Idle");
  // The room and the viewer page notice within a few seconds.
  const noticeBy = Date.now() + 10000;
  while ((member.present().some((r) => r.p2pStreamUrl) || (await viewer.state()) !== "not-live") && Date.now() < noticeBy) {
    await sleep(200);
  }
  const ended = await viewer.state();

  console.log("\n=== what the viewer received");
  console.log(`video: ${got.width}x${got.height}, ${got.fps.toFixed(1)} frames per second`);
  console.log(`audio: ${got.audioSeconds.toFixed(1)} s, level ${got.audioLevel.toFixed(3)} (0 is silence, 1 full scale)`);
  console.log(`after the stop the viewer page says: ${ended === "not-live" ? "not live" : ended}`);
  console.log("\n=== what the room's presence showed");
  console.log(`record: ${JSON.stringify(announced.record)}`);
  console.log(`announced ${heartbeats} time(s) while live (start, then every 15 s); after the stop: ${member.present().some((r) => r.p2pStreamUrl) ? "still there" : "gone"}`);
  await finish(0);
} catch (e) {
  console.error(`run: ${e.message}`);
  const wd = walk?.windows[0];
  if (wd) {
    const seen = await wd.execute("return document.querySelector('.root-content').innerText").catch(() => null);
    if (seen) console.error(`run: the window shows:\n${seen}`);
  }
  const log = walk?.programLog && (await import("node:fs")).readFileSync(walk.programLog, "utf8");
  const lines = log ? log.trim().split("\n").filter((l) => !/\] stats: /.test(l)) : [];
  if (lines.length) console.error(`run: the program's last log lines:\n${lines.slice(-30).join("\n")}`);
  await finish(1);
}
