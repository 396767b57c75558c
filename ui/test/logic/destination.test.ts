// The user's own WHIP server: the form's rules, the server's answers in words, the holder that
// hands the settings to the program, the panel without an account, and a stream to that server.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  ADDRESS_NOT_SECURE,
  ADDRESS_NOT_URL,
  ADDRESS_UNKNOWN,
  asWhipServerView,
  checkToken,
  checkWhipAddress,
  DestinationHolder,
  ownServerError,
  SERVER_UNREACHABLE,
  TOKEN_NOT_USABLE,
  TOKEN_REFUSED,
  type DestinationChoice,
} from "../../src/state/destination.ts";
import { screensFor } from "../../src/state/screens.ts";
import { StreamController } from "../../src/state/stream.ts";
import { FakeBridge, MapStorage, recordConsole, settle } from "./fakes.ts";

test("the address rule: https, or http to this machine only", () => {
  const cases: Array<[string, string | null]> = [
    ["https://whip.example.org/whip/abc?key=1", null],
    ["  https://whip.example.org:8443/whip  ", null],
    ["HTTPS://WHIP.EXAMPLE.ORG/", null],
    ["http://localhost:8889/whip", null],
    ["http://127.0.0.1:8080/whip", null],
    ["http://127.1/whip", null],
    ["http://[::1]:8080/whip", null],
    ["http://[::ffff:127.0.0.1]/whip", null],
    ["http://whip.example.org/whip", ADDRESS_NOT_SECURE],
    ["http://192.168.1.20:8080/whip", ADDRESS_NOT_SECURE],
    ["http://localhost.example.org/whip", ADDRESS_NOT_SECURE],
    ["http://[::2]/whip", ADDRESS_NOT_SECURE],
    ["whip.example.org/whip", ADDRESS_NOT_URL],
    ["ftp://whip.example.org/whip", ADDRESS_NOT_URL],
    ["rtmp://live.example.org/app", ADDRESS_NOT_URL],
    ["https://", ADDRESS_NOT_URL],
    ["not an address", ADDRESS_NOT_URL],
    ["", ADDRESS_NOT_URL],
  ];
  for (const [address, want] of cases) assert.equal(checkWhipAddress(address), want, address);
});

test("the token rule: none, or one run of visible characters", () => {
  const cases: Array<[string, string | null]> = [
    ["", null],
    ["tok_9aQ2xLm7Zp3W", null],
    ["eyJhbGciOi.J9.x-y_z~+/=", null],
    ["two words", TOKEN_NOT_USABLE],
    ["tab\there", TOKEN_NOT_USABLE],
    ["line\nbreak", TOKEN_NOT_USABLE],
    ["naïve", TOKEN_NOT_USABLE],
  ];
  for (const [token, want] of cases) assert.equal(checkToken(token), want, JSON.stringify(token));
});

test("the server's answers in words; other texts as they stand", () => {
  const cases: Array<[string, string]> = [
    ["WHIP POST offer status 401 Unauthorized: invalid token", TOKEN_REFUSED],
    ["WHIP POST offer status 403 Forbidden: token … is revoked", TOKEN_REFUSED],
    ["WHIP POST offer status 404 Not Found: ", ADDRESS_UNKNOWN],
    ["WHIP POST offer failed: Couldn't connect to server", SERVER_UNREACHABLE],
    ["WHIP POST offer failed: Could not resolve host: whip.example.org", SERVER_UNREACHABLE],
    ["WHIP POST offer failed: Timeout was reached", SERVER_UNREACHABLE],
    ["WHIP POST offer status 500 Internal Server Error: ingest exploded", "WHIP POST offer status 500 Internal Server Error: ingest exploded"],
    ["WHIP POST offer status 4040: odd", "WHIP POST offer status 4040: odd"],
    ["WHIP POST missing Location header", "WHIP POST missing Location header"],
    ["No WHIP server of your own is saved", "No WHIP server of your own is saved"],
    ["starting screen + audio capture: no sound server", "starting screen + audio capture: no sound server"],
  ];
  for (const [message, want] of cases) assert.equal(ownServerError(message), want, message);
});

test("the program's view: only what it lets the page show; anything malformed is nothing saved", () => {
  assert.deepEqual(asWhipServerView({ saved: true, host: "whip.example.org", token_set: true, kept_in: "keyring" }), {
    saved: true,
    host: "whip.example.org",
    tokenSet: true,
    keptIn: "keyring",
  });
  assert.deepEqual(asWhipServerView({ saved: false, kept_in: "file" }), { saved: false, host: null, tokenSet: false, keptIn: "file" });
  for (const raw of [null, "x", 5, { saved: true }, { saved: "yes", host: "h" }]) {
    assert.equal(asWhipServerView(raw).saved, false, JSON.stringify(raw));
  }
});

test("screens: signed out with the own server chosen, the panel behind the terms and the permission", () => {
  const granted = { loaded: true, screenRecording: true };
  const denied = { loaded: true, screenRecording: false };
  const cases: Array<[Parameters<typeof screensFor>, string[]]> = [
    [["notAccepted", "signedOut", granted, true], ["terms"]],
    [["accepted", "signedOut", granted, false], ["signIn"]],
    [["accepted", "signedOut", granted, true], ["streamPanel"]],
    [["accepted", "signedOut", denied, true], ["permissions"]],
    [["accepted", "loading", granted, true], ["loading"]],
    [["accepted", "signedIn", granted, true], ["streamPanel"]],
  ];
  for (const [args, want] of cases) assert.deepEqual(screensFor(...args), want, JSON.stringify(args));
});

test("holder: the choice is a stored page setting", () => {
  const storage = new MapStorage();
  const bridge = new FakeBridge();
  assert.equal(new DestinationHolder(bridge, storage).state.get().choice, "room");
  const h = new DestinationHolder(bridge, storage);
  h.choose("whipServer");
  assert.equal(storage.getItem("orvelstream.destination"), "whip_server");
  assert.equal(new DestinationHolder(bridge, storage).state.get().choice, "whipServer");
  storage.setItem("orvelstream.destination", "elsewhere");
  assert.equal(new DestinationHolder(bridge, storage).state.get().choice, "room");
});

test("holder: a save the rules refuse never reaches the program; a good one keeps only the view", async () => {
  const bridge = new FakeBridge().answer("save_whip_destination", (a) => ({
    saved: true,
    host: new URL(String(a.whip_url)).host,
    token_set: a.bearer_token !== "",
    kept_in: "keyring",
  }));
  const h = new DestinationHolder(bridge, new MapStorage());
  assert.equal(await h.save("http://whip.example.org/whip", "t"), false);
  assert.equal(h.state.get().error, ADDRESS_NOT_SECURE);
  assert.equal(await h.save("https://whip.example.org/whip", "two words"), false);
  assert.equal(h.state.get().error, TOKEN_NOT_USABLE);
  assert.equal(bridge.named("save_whip_destination").length, 0);

  assert.equal(await h.save(" https://whip.example.org/whip/s3cr3t ", " tok_123\n"), true);
  assert.deepEqual(bridge.named("save_whip_destination")[0].args, { whip_url: "https://whip.example.org/whip/s3cr3t", bearer_token: "tok_123" });
  assert.deepEqual(h.state.get().server, { saved: true, host: "whip.example.org", tokenSet: true, keptIn: "keyring" });
  assert.equal(h.state.get().error, null);
  assert.ok(!JSON.stringify(h.state.get()).includes("s3cr3t") && !JSON.stringify(h.state.get()).includes("tok_123"));

  // The program's refusal is shown as it stands; Forget leaves nothing saved.
  bridge.fail("save_whip_destination", "the keyring: Cannot create an item in a locked collection");
  assert.equal(await h.save("https://whip.example.org/whip", ""), false);
  assert.equal(h.state.get().error, "the keyring: Cannot create an item in a locked collection");
  assert.equal(h.state.get().server?.host, "whip.example.org");
  bridge.answer("forget_whip_destination", { saved: false, kept_in: "file" });
  await h.forget();
  assert.deepEqual(h.state.get().server, { saved: false, host: null, tokenSet: false, keptIn: "file" });
  assert.equal(h.state.get().error, null);
});

function ownServerStream(target: DestinationChoice = "whipServer") {
  const bridge = new FakeBridge();
  const calls: string[] = [];
  const stream = new StreamController({
    bridge,
    api: {
      getMe: async () => {
        calls.push("getMe");
        return { currentRoom: "ROOM1" };
      },
      startLiveInput: async () => {
        calls.push("startLiveInput");
        return { uid: "u", whip_url: "https://ingest/whip", whep_url: "https://play/whep" };
      },
    },
    presence: {
      publish: async () => void calls.push("publish"),
      clear: async () => void calls.push("clear"),
    },
    room: { refresh: () => void calls.push("room.refresh") },
    session: () => ({ accessToken: null, email: null }),
    quality: () => "p540",
    destination: () => target,
  });
  return { bridge, calls, stream, phase: () => stream.state.get().phase };
}

test("own server: signed out, no service call, no presence; the program fills in address and token", async (t) => {
  recordConsole(t);
  const s = ownServerStream();
  await s.stream.start();
  assert.deepEqual(s.phase(), { state: "live", whepUrl: "" });
  assert.deepEqual(s.bridge.named("start_stream").map((c) => c.args), [
    { args: { access_token: "", whip_url: "", quality: "p540", destination: "whip_server" } },
  ]);
  await s.stream.stop();
  assert.deepEqual(s.phase(), { state: "idle" });
  // Presence's clear is harmless without a channel; the room is not asked for.
  assert.deepEqual(s.calls, ["clear"]);
  assert.deepEqual(
    s.bridge.named("set_tray_streaming").map((c) => c.args.state),
    ["idle", "starting", "live", "stopping", "idle"],
  );
});

test("own server: the server's answer in words, the backend stopped once; fatal errors too", async (t) => {
  const cases: Array<[string, string]> = [
    ["WHIP POST offer status 401 Unauthorized: invalid token", TOKEN_REFUSED],
    ["WHIP POST offer status 404 Not Found: ", ADDRESS_UNKNOWN],
    ["WHIP POST offer failed: Couldn't connect to server", SERVER_UNREACHABLE],
    ["No WHIP server of your own is saved", "No WHIP server of your own is saved"],
  ];
  for (const [backend, shown] of cases) {
    const lines = recordConsole(t);
    const s = ownServerStream();
    s.bridge.fail("start_stream", backend);
    await s.stream.start();
    assert.deepEqual(s.phase(), { state: "error", message: shown }, backend);
    assert.equal(s.bridge.named("stop_stream").length, 1, backend);
    // The console keeps the program's own text, which carries neither address nor token.
    assert.ok(lines.some((l) => l.level === "error" && l.args[0] === "[OrvelStream] start failed" && l.args[1] === backend));
  }

  recordConsole(t);
  const live = ownServerStream();
  await live.stream.start();
  live.bridge.emit("stream://error", "WHIP POST offer status 403 Forbidden: revoked");
  await settle();
  assert.deepEqual(live.phase(), { state: "error", message: TOKEN_REFUSED });
  // The room's own errors are shown as they stand.
  const room = ownServerStream("room");
  room.bridge.emit("stream://error", "WHIP POST offer status 403 Forbidden: revoked");
  assert.deepEqual(room.phase(), { state: "error", message: "WHIP POST offer status 403 Forbidden: revoked" });
});
