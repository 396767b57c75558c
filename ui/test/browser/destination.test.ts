// A WHIP server of the user's own, in Chromium with the program faked: the way there without an
// account, the form's rules and its hidden token, what the page keeps after Save (only what the
// program lets it show), the server's answers in words, Forget, and the choice beside the room.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { screenshot, signedInStore, startHarness, type Harness, type PageUnderTest } from "./harness.ts";
import { waitFor } from "./wait.ts";

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const ACCEPTED = { "orvelstream.tos.accepted_v1": "true" };
const SAVED = { saved: true, host: "whip.example.org", token_set: true, kept_in: "keyring" };
const ADDRESS = "https://whip.example.org/whip/s3cret-stream?key=k3y";
const TOKEN = "tok_9aQ2xLm7Zp3W";

const text = (p: PageUnderTest, sel: string) => p.page.locator(sel).first().textContent();

test("signed out: the quiet link, the form's rules, Save keeps only what may be shown, Start, Forget", async () => {
  const p = await h.open({ localStorage: ACCEPTED });
  const { page } = p;
  await page.locator(".signin-view").waitFor();
  const link = page.getByRole("button", { name: "Stream to your own WHIP server instead" });
  await screenshot(page, "own-sign-in");
  await link.click();
  await page.locator(".stream-panel").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("orvelstream.destination")), "whip_server");
  assert.equal(await page.locator(".room-block").count(), 0);
  assert.equal(await page.locator(".destination-row").count(), 0, "nothing to choose without an account");
  assert.equal(await text(p, ".destination-label"), "Your WHIP server");
  assert.equal(await text(p, ".whip-server-note"), "Kept in your desktop's keyring.");

  const address = page.locator("input[name=whip-address]");
  const token = page.locator("input[name=whip-token]");
  const save = page.getByRole("button", { name: "Save" });
  assert.equal(await save.isDisabled(), true, "nothing typed yet");

  // The rules, checked on Save, before anything reaches the program.
  const refused: Array<[string, string, string]> = [
    ["http://whip.example.org/whip", "", "Use https, or http only for a server on this machine"],
    ["whip.example.org/whip", "", "Enter the server's full WHIP address, starting with https://"],
    [ADDRESS, "two words", "The token must be one run of visible characters, without spaces"],
  ];
  for (const [a, t, error] of refused) {
    await address.fill(a);
    await token.fill(t);
    await save.click();
    assert.equal(await text(p, ".whip-server-error"), error, a);
  }
  assert.equal((await p.calls("save_whip_destination")).length, 0);

  // The token is hidden until shown.
  await address.fill(ADDRESS);
  await token.fill(TOKEN);
  assert.equal(await token.getAttribute("type"), "password");
  const toggle = page.getByRole("button", { name: "Show token" });
  assert.equal(await toggle.getAttribute("aria-pressed"), "false");
  await toggle.click();
  assert.equal(await token.getAttribute("type"), "text");
  assert.equal(await page.getByRole("button", { name: "Hide token" }).getAttribute("aria-pressed"), "true");
  await screenshot(page, "own-form-token-shown");
  await page.getByRole("button", { name: "Hide token" }).click();
  assert.equal(await token.getAttribute("type"), "password");

  await p.answer("save_whip_destination", { value: SAVED, delayMs: 300 });
  await token.press("Enter");
  await page.locator(".whip-server-host").waitFor();
  assert.deepEqual((await p.calls("save_whip_destination")).map((c) => c.args), [{ whip_url: ADDRESS, bearer_token: TOKEN }]);
  assert.equal(await text(p, ".whip-server-host"), "whip.example.org");
  assert.equal(await text(p, ".whip-server-meta"), "· bearer token set");
  await screenshot(page, "own-saved");
  // What was typed is gone: not in the page, not in its storage.
  const kept = await page.evaluate(() => document.body.innerHTML + JSON.stringify(localStorage) + JSON.stringify(sessionStorage));
  assert.ok(!kept.includes("s3cret-stream") && !kept.includes(TOKEN), "the address or the token stayed in the page");

  // Start: the program fills in the address and the token; no live input, no presence.
  await page.getByRole("button", { name: "Start streaming" }).click();
  await page.locator(".status-text", { hasText: "Live" }).waitFor();
  const [start] = await p.calls("start_stream");
  assert.deepEqual(start.args, { args: { access_token: "", whip_url: "", quality: "p1080", destination: "whip_server" } });
  await page.getByRole("button", { name: "Stop streaming" }).click();
  await page.locator(".status-text", { hasText: "Idle" }).waitFor();
  assert.deepEqual(
    (await p.calls("set_tray_streaming")).map((c) => c.args.state),
    ["idle", "starting", "live", "stopping", "idle"],
  );

  // Forget: the program forgets; the empty form is back, and says where the next save goes.
  await p.answer("forget_whip_destination", { value: { saved: false, kept_in: "file" } });
  await page.getByRole("button", { name: "Forget" }).click();
  await page.locator(".whip-server-form").waitFor();
  assert.equal((await p.calls("forget_whip_destination")).length, 1);
  assert.equal(await text(p, ".whip-server-note"), "No keyring answered: kept in a private file that only you can read.");
  await screenshot(page, "own-no-keyring");

  // Back to the sign-in.
  await page.getByRole("button", { name: "Sign in to stream to your room instead" }).click();
  await page.locator(".signin-view").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("orvelstream.destination")), "room");
  assert.deepEqual(p.violations, []);
  await p.context.close();
});

test("settings the program cannot read: its text, and Forget starts afresh", async () => {
  const unreadable = "The saved WHIP server's settings cannot be read: forget them and save again";
  const p = await h.open({
    localStorage: { ...ACCEPTED, "orvelstream.destination": "whip_server" },
    answers: { get_whip_destination: { error: unreadable }, forget_whip_destination: { value: { saved: false, kept_in: "keyring" } } },
  });
  const { page } = p;
  await page.locator(".whip-server-error", { hasText: unreadable }).waitFor();
  await page.getByRole("button", { name: "Forget" }).click();
  await page.locator(".whip-server-form").waitFor();
  assert.equal(await page.locator(".whip-server-error").count(), 0);
  await p.context.close();
});

test("the server's answers in words in the status row; the backend stopped after each", async () => {
  const p = await h.open({
    localStorage: { ...ACCEPTED, "orvelstream.destination": "whip_server" },
    answers: { get_whip_destination: { value: SAVED } },
  });
  const { page } = p;
  await page.locator(".whip-server-host").waitFor();
  const cases: Array<[string, string]> = [
    ["WHIP POST offer status 401 Unauthorized: invalid token", "The server refused the token"],
    ["WHIP POST offer status 403 Forbidden: revoked", "The server refused the token"],
    ["WHIP POST offer status 404 Not Found: ", "The server does not know this address"],
    ["WHIP POST offer failed: Couldn't connect to server", "Can't reach the server"],
    ["WHIP POST offer status 500 Internal Server Error: ingest exploded", "WHIP POST offer status 500 Internal Server Error: ingest exploded"],
  ];
  for (const [backend, shown] of cases) {
    await p.answer("start_stream", { error: backend });
    const stops = (await p.calls("stop_stream")).length;
    await page.getByRole("button", { name: "Start streaming" }).click();
    await page.locator(".status-text", { hasText: "Error: " }).waitFor();
    await waitFor(async () => (await text(p, ".status-text")) === "Error: " + shown, 5000, shown);
    assert.equal((await p.calls("stop_stream")).length, stops + 1, backend);
    if (shown === "The server refused the token") await screenshot(page, "own-error-token");
  }
  await p.context.close();
});

test("signed in: the room or the own server, the host in the row, the arrow keys; the room streams as before", async () => {
  const email = "chooser@example.org";
  const kv = await signedInStore(h, email);
  const p = await h.open({ kv, localStorage: ACCEPTED, answers: { get_whip_destination: { value: SAVED } } });
  const { page } = p;
  await page.locator(".room-title", { hasText: "Demo room" }).waitFor();
  const room = page.getByRole("radio", { name: "Your room" });
  const own = page.getByRole("radio", { name: /Your WHIP server/ });
  assert.equal(await room.getAttribute("aria-checked"), "true");
  assert.equal(await own.getAttribute("aria-checked"), "false");
  assert.equal(await text(p, ".destination-host"), "whip.example.org");
  await screenshot(page, "own-destination-row");

  // The arrow keys move the choice (one Tab stop for the group); the room block goes with it.
  await room.focus();
  await page.keyboard.press("ArrowRight");
  assert.equal(await own.getAttribute("aria-checked"), "true");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Your WHIP serverwhip.example.org");
  assert.equal(await room.textContent(), "Your roomin Orvel");
  assert.equal(await page.locator(".room-block").count(), 0);
  await page.locator(".whip-server-host").waitFor();
  await page.getByRole("button", { name: "Start streaming" }).click();
  await page.locator(".status-text", { hasText: "Live" }).waitFor();
  assert.equal(await own.isDisabled(), true, "no switching while live");
  assert.equal(((await p.calls("start_stream"))[0].args.args as { destination: string }).destination, "whip_server");
  const inputs = await h.standIn.control<Array<{ owner: string }>>("/live-inputs");
  assert.equal(inputs.filter((i) => i.owner === email).length, 0, "no live input for the own server");
  await page.getByRole("button", { name: "Stop streaming" }).click();
  await page.locator(".status-text", { hasText: "Idle" }).waitFor();

  await page.keyboard.press("Tab"); // away and back: the arrow keys work from the checked one
  await own.focus();
  await page.keyboard.press("ArrowLeft");
  assert.equal(await room.getAttribute("aria-checked"), "true");
  await page.locator(".room-title", { hasText: "Demo room" }).waitFor();
  await page.getByRole("button", { name: "Start streaming" }).click();
  await page.locator(".status-text", { hasText: "Live" }).waitFor();
  const args = (await p.calls("start_stream"))[1].args.args as Record<string, unknown>;
  assert.equal(args.destination, undefined, "the room's call is as before");
  assert.match(String(args.whip_url), /^https?:\/\//);
  await page.getByRole("button", { name: "Stop streaming" }).click();
  await page.locator(".status-text", { hasText: "Idle" }).waitFor();

  // Sign out: the sign-in comes next, whatever was chosen.
  await own.click();
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.locator(".signin-view").waitFor();
  assert.deepEqual(p.violations, []);
  await p.context.close();
});
