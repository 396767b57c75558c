// The stand-in's command line: defaults, every flag's reading, and a clear error for bad input.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { parseOptions } from "../lib/options.js";

test("no flags give the defaults", () => {
  const o = parseOptions([]);
  assert.deepEqual(o.hosts, ["127.0.0.1"]);
  assert.equal(o.port, 54321);
  assert.equal(o.publicUrl, null);
  assert.deepEqual(o.allowOrigins, []);
  assert.equal(o.maxLiveInputs, 500);
  assert.equal(o.test, false);
  assert.equal(o.help, false);
});

test("each flag is read into its option", () => {
  const cases = [
    [["--host", "0.0.0.0", "--host", "::1"], { hosts: ["0.0.0.0", "::1"] }],
    [["--port", "0"], { port: 0 }],
    [["--port=8080"], { port: 8080 }],
    [["--data", "rel/dir"], { dataDir: path.resolve("rel/dir") }],
    [["--public-url", "https://example.test:8443/x"], { publicUrl: "https://example.test:8443" }],
    [["--allow-origin", "orvel://app/", "--allow-origin", "http://h:1/p"], { allowOrigins: ["orvel://app", "http://h:1"] }],
    [["--code-request-interval", "0", "--refresh-reuse-interval", "0"], { codeRequestInterval: 0, refreshReuseInterval: 0 }],
    [["--jwt-expiry", "5", "--otp-expiry", "6", "--code-guess-window", "7", "--heartbeat-timeout", "8"],
      { jwtExpiry: 5, otpExpiry: 6, codeGuessWindow: 7, heartbeatTimeout: 8 }],
    [["--max-live-inputs", "3"], { maxLiveInputs: 3 }],
    [["--test"], { test: true }],
    [["-h"], { help: true }],
  ];
  for (const [argv, want] of cases) {
    const o = parseOptions(argv);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(o[k], v, `${argv.join(" ")}: ${k}`);
  }
});

test("bad input is refused with a message that names the flag", () => {
  const cases = [
    [["--port"], /--port/],
    [["--port", "65536"], /--port needs a port number/],
    [["--bogus"], /--bogus/],
    [["stray"], /stray/],
    [["--public-url", "ftp://x"], /--public-url must be http or https/],
    [["--allow-origin", "not a url"], /--allow-origin: not an origin/],
    [["--anon-key", ""], /--anon-key must not be empty/],
    [["--jwt-expiry", "0"], /--jwt-expiry needs a positive number/],
    [["--code-request-interval=-1"], /--code-request-interval needs a non-negative number/],
    [["--max-live-inputs", "2.5"], /--max-live-inputs needs a whole number of at least 1/],
    [["--max-live-inputs", "0"], /--max-live-inputs needs a whole number of at least 1/],
  ];
  for (const [argv, message] of cases) assert.throws(() => parseOptions(argv), message, argv.join(" "));
});
