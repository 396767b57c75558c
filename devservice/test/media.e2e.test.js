// End to end: the real program publishes its screen and sound to a live input of the stand-in,
// and Chromium (Debian's, driven by playwright-core) watches the viewer page through WHEP.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startServer, signIn, api, sleep, waitFor } from "./helpers.js";
import { startDesktop } from "../../scripts/walkthrough/lib/desktop.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ORVEL_BINARY_DIR || path.join(here, "..", "..", "build");
const program = path.join(buildDir, "orvelstream");

test("the program's stream plays in the viewer page with picture and sound, and its end shows there", { timeout: 200000 }, async (t) => {
  if (!fs.existsSync(program)) {
    // Run by ctest the program must be there; run by hand before a build, there is nothing to test.
    if (process.env.ORVEL_BINARY_DIR) assert.fail(`no program at ${program}`);
    t.skip(`no program at ${program}: build it first`);
    return;
  }
  const desktop = await startDesktop({ buildDir });
  const server = await startServer();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "orvel-chromium-"));
  let browser = null;
  let publisher = null;
  let publisherLog = "";
  t.after(async () => {
    if (publisher && publisher.exitCode === null) publisher.kill("SIGKILL");
    await browser?.close().catch(() => {});
    await server.stop();
    await desktop.stop();
    fs.rmSync(profile, { recursive: true, force: true });
  });

  const { session } = await signIn(server, "streamer@example.com");
  const input = (await api(server, "/functions/v1/api/streams/start", { token: session.access_token, method: "POST", body: { name: "End-to-end stream" } })).json;

  // A fresh profile directory (the --user-data-dir of this run).
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
    viewport: { width: 1280, height: 860 },
    timeout: 30000,
  });
  const page = browser.pages()[0] || await browser.newPage();
  const consoleLines = [];
  page.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  await page.goto(`${server.url}/watch/${input.uid}`);

  // Before anyone publishes, the page says so.
  await page.waitForFunction(() => document.body.dataset.state === "not-live", null, { timeout: 15000 });
  assert.match(await page.textContent("#message-text"), /not live/);

  // The publishing address is a credential: handed over in the environment, not the arguments.
  publisher = spawn(program, ["publish", "--quality", "p540", "--duration", "120"], {
    env: { ...desktop.env, ORVELSTREAM_FORCE_SW_ENCODER: "1", ORVELSTREAM_WHIP_URL: input.whip_url },
    stdio: ["ignore", "ignore", "pipe"],
  });
  publisher.stderr.on("data", (d) => { publisherLog += d; });

  // It starts playing by itself; picture at the published size, frames advancing.
  await page.waitForFunction(() => document.body.dataset.state === "live", null, { timeout: 60000 }).catch((e) => {
    throw new Error(`${e.message}\nprogram: ${publisherLog.slice(-2000)}\nbrowser: ${consoleLines.join("\n")}`);
  });
  const stats = () => page.evaluate(() => window.orvelViewer.stats());
  const connectedAt = Date.now();
  while ((await stats()).framesDecoded === 0 && Date.now() - connectedAt < 10000) await sleep(20);
  t.diagnostic(`first picture decoded ${Date.now() - connectedAt} ms after the viewer connected`);
  const first = await waitFor("decoded video at 960x540", async () => {
    const s = await stats();
    return { ...s, ok: s.width === 960 && s.height === 540 && s.framesDecoded > 0 };
  }, 30000, 200);
  await sleep(2000);
  const second = await stats();
  assert.ok(second.framesDecoded - first.framesDecoded >= 30, `frames advance: ${first.framesDecoded} -> ${second.framesDecoded}`);
  t.diagnostic(`${((second.framesDecoded - first.framesDecoded) / 2).toFixed(1)} frames per second decoded at ${second.width}x${second.height}`);

  // Sound: the browser may hold it back until someone asks for it, as a person would.
  if (await page.isVisible("#sound")) await page.click("#sound");
  const heard = await waitFor("audio with a level", async () => {
    const s = await stats();
    return { ...s, ok: s.audioSamples > 48000 && s.audioLevel > 0.01 && !s.muted };
  }, 20000, 200);
  assert.ok(heard.audioLevel > 0.01);

  await page.waitForFunction(() => /960 × 540/.test(document.getElementById("details").textContent), null, { timeout: 5000 });
  const shot = path.join(os.tmpdir(), "orvel-watch-live.png");
  await page.screenshot({ path: shot });

  // The program stops (its WHIP DELETE ends the input): the page shows the not-live message.
  publisher.kill("SIGINT");
  const code = await new Promise((r) => publisher.once("exit", (c) => r(c)));
  assert.equal(code, 0, publisherLog.slice(-2000));
  await page.waitForFunction(() => document.body.dataset.state === "not-live", null, { timeout: 15000 });
  assert.match(await page.textContent("#message-text"), /This stream is not live right now\./);
  assert.match(server.lines.join("\n"), /is no longer live \(the publisher ended it\)/);
  await page.screenshot({ path: path.join(os.tmpdir(), "orvel-watch-ended.png") });
});
