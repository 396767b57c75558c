// Runs the stand-in as a child process and reads its console: the listening address, the
// one-time codes it prints. Used by its own tests and by the tools that drive the whole program.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SERVER = path.join(here, "server.js");

export function tempDir(prefix = "orvel-devservice-test-") {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts `node server.js --port 0 --test ...` and waits for its listening line. `echo`, when
// given, sees every console line as it arrives.
export async function startStandIn({ args = [], dataDir = tempDir(), test = true, port = 0, echo = null } = {}) {
  const argv = [SERVER, "--port", String(port), "--data", dataDir, ...(test ? ["--test"] : []), ...args];
  const child = spawn(process.execPath, argv, { stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  const waiters = [];
  let buffered = "";
  child.stdout.on("data", (chunk) => {
    buffered += chunk.toString("utf8");
    let i;
    while ((i = buffered.indexOf("\n")) >= 0) {
      const line = buffered.slice(0, i);
      buffered = buffered.slice(i + 1);
      lines.push(line);
      if (echo) echo(line);
      else if (process.env.DEVSERVICE_TEST_LOG) process.stderr.write(`[devservice] ${line}\n`);
      for (const w of [...waiters]) if (w.re.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
    }
  });
  let stderr = "";
  child.stderr.on("data", (c) => { stderr += c.toString("utf8"); });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));

  function waitForLine(re, timeoutMs = 10000, { fromStart = true } = {}) {
    if (fromStart) {
      const found = lines.find((l) => re.test(l));
      if (found) return Promise.resolve(found);
    }
    return new Promise((resolve, reject) => {
      const w = { re, resolve };
      waiters.push(w);
      const t = setTimeout(() => {
        const i = waiters.indexOf(w);
        if (i >= 0) waiters.splice(i, 1);
        reject(new Error(`no line matching ${re} within ${timeoutMs} ms; stderr: ${stderr}`));
      }, timeoutMs);
      t.unref?.();
    });
  }

  const listening = await Promise.race([
    waitForLine(/^\{"event":"listening"/, 15000),
    exited.then(({ code }) => { throw new Error(`stand-in exited (${code}) before listening: ${stderr}`); }),
  ]);
  const url = JSON.parse(listening).url;

  // The code printed for `email` after `since` lines (so a new request is not answered by an old code).
  async function codeFor(email, since = 0) {
    const re = new RegExp(`one-time code for ${email.trim().toLowerCase().replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}: (\\d{6})$`);
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline) {
      for (let i = lines.length - 1; i >= since; i--) {
        const m = re.exec(lines[i]);
        if (m) return m[1];
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`no code printed for ${email}`);
  }

  async function stop() {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      const t = setTimeout(() => child.kill("SIGKILL"), 3000);
      await exited;
      clearTimeout(t);
    }
  }

  return { url, child, lines, dataDir, waitForLine, codeFor, stop, exited, stderr: () => stderr };
}

