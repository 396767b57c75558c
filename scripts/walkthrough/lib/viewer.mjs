// A viewer in the room: Debian's Chromium (headless, driven by playwright-core) on the service's
// watch page, reading what it plays.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startViewer(watchUrl) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "orvel-viewer-"));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--autoplay-policy=no-user-gesture-required"],
    viewport: { width: 1280, height: 860 },
    timeout: 30000,
  });
  const page = browser.pages()[0] || await browser.newPage();
  await page.goto(watchUrl);
  const stats = () => page.evaluate(() => /** @type {any} */ (window).orvelViewer.stats());
  return {
    page,
    stats,
    state: () => page.evaluate(() => document.body.dataset.state),
    // Waits until the page plays picture and sound; returns the stats then.
    async waitUntilPlaying(timeoutMs = 60000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        if (await page.isVisible("#sound").catch(() => false)) await page.click("#sound").catch(() => {});
        const s = await stats().catch(() => null);
        if (s && s.framesDecoded > 0 && s.width > 0 && s.audioSamples > 0) return s;
        if (Date.now() > deadline) throw new Error(`the viewer did not start playing: ${JSON.stringify(s)}`);
        await sleep(200);
      }
    },
    // Frames per second and audio level over `ms` of playing.
    async measure(ms) {
      const a = await stats();
      await sleep(ms);
      const b = await stats();
      return {
        width: b.width,
        height: b.height,
        fps: ((b.framesDecoded - a.framesDecoded) * 1000) / ms,
        audioLevel: b.audioLevel,
        audioSeconds: (b.audioSamples - a.audioSamples) / 48000,
      };
    },
    async close() {
      await browser.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
