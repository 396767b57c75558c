// The service going away under the page, in Chromium against the real stand-in: stopped (its port
// refuses connections) or frozen (connections are taken and never answered). A stored session is
// kept until the service refuses it; a stop ends without waiting for the service; a sign-out
// stops the stream first and forgets the session on this computer all the same.
import assert from "node:assert/strict";
import { after, afterEach, before, test } from "node:test";
import { screenshot, signedInStore, startHarness, type Harness, type PageUnderTest } from "./harness.ts";
import { waitFor } from "./wait.ts";

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});
// Whatever a test did to the stand-in, the next one finds it up.
afterEach(async () => {
  h.standIn.freeze(false);
  if (!(await answers())) await h.standIn.restart();
});

async function answers(): Promise<boolean> {
  try {
    await fetch(h.standIn.url + "/__test/presence", { signal: AbortSignal.timeout(1000) });
    return true;
  } catch {
    return false;
  }
}

const ACCEPTED = { "orvelstream.tos.accepted_v1": "true" };
const SESSION_KEY = "sb-127-auth-token";
const NOTE = "Can't reach the Orvel service — keeping you signed in and trying again…";

let n = 0;
const nextEmail = (what: string) => `${what}${++n}@example.org`;

/** A signed-in store whose session was stored an hour ago: its access token has expired. */
async function hourOldStore(email: string): Promise<Record<string, string>> {
  const kv = await signedInStore(h, email);
  const session = JSON.parse(kv[SESSION_KEY]);
  session.expires_at = Math.floor(Date.now() / 1000) - 3600;
  return { ...kv, [SESSION_KEY]: JSON.stringify(session) };
}

/** Notes in the page whether the sign-in view ever shows. */
async function watchForSignIn(p: PageUnderTest) {
  await p.page.evaluate(() => {
    const w = window as unknown as { sawSignIn: boolean };
    w.sawSignIn = !!document.querySelector(".signin-view");
    new MutationObserver(() => {
      if (document.querySelector(".signin-view")) w.sawSignIn = true;
    }).observe(document.body, { childList: true, subtree: true });
  });
  return () => p.page.evaluate(() => (window as unknown as { sawSignIn: boolean }).sawSignIn);
}

test("starting with an hour-old session while the service is gone: the loading screen says so, and the page signs in once it is back", async () => {
  const kv = await hourOldStore(nextEmail("aged"));
  const stored = JSON.parse(kv[SESSION_KEY]);
  await h.standIn.stop();
  const p = await h.open({ kv, localStorage: ACCEPTED });
  const sawSignIn = await watchForSignIn(p);
  await p.page.locator(".root-loading-note").waitFor();
  assert.equal(await p.page.locator(".root-loading-note").textContent(), NOTE);
  assert.equal(await p.page.locator(".root-loading .root-spinner").count(), 1);
  await screenshot(p.page, "outage-loading-note");
  assert.equal((await p.kv())[SESSION_KEY], kv[SESSION_KEY], "the stored session stays as it was");

  await h.standIn.restart();
  await p.page.locator(".stream-panel").waitFor({ timeout: 30_000 });
  assert.equal(await sawSignIn(), false, "the sign-in view never showed");
  assert.equal(await p.page.locator(".root-loading-note").count(), 0);
  const renewed = JSON.parse((await p.kv())[SESSION_KEY]);
  assert.notEqual(renewed.refresh_token, stored.refresh_token, "renewed with the stored refresh token");
  assert.ok(renewed.expires_at > Date.now() / 1000);
  assert.deepEqual(p.violations, []);
  await p.context.close();
});

test("starting with a session the service refuses: the sign-in view, the session gone, no outage note", async () => {
  const kv = await hourOldStore(nextEmail("refused"));
  await h.standIn.control("/fail", {
    path: "/auth/v1/token",
    status: 400,
    body: { code: 400, error_code: "refresh_token_not_found", msg: "Invalid Refresh Token: Refresh Token Not Found" },
    times: 5,
  });
  const p = await h.open({ kv, localStorage: ACCEPTED });
  await p.page.locator(".signin-view").waitFor();
  assert.equal(await p.page.locator(".root-loading-note").count(), 0);
  await waitFor(async () => !(SESSION_KEY in (await p.kv())), 5000, "the stored session removed");
  await h.standIn.control("/fail", undefined, "DELETE");
  await p.context.close();
});

// The two ways the service goes away while the user streams.
const OUTAGES = [
  { kind: "stopped", begin: () => h.standIn.stop() },
  { kind: "frozen", begin: async () => h.standIn.freeze(true) },
];

/** A new user, signed in and live (the program faked, the service real). */
async function live(what: string) {
  const kv = await signedInStore(h, nextEmail(what));
  const p = await h.open({ kv, localStorage: ACCEPTED });
  await p.page.locator(".room-title").waitFor();
  await p.page.getByRole("button", { name: "Start streaming" }).click();
  await p.page.locator(".status-text", { hasText: "Live" }).waitFor();
  return p;
}

for (const outage of OUTAGES) {
  test(`the service ${outage.kind} while live: Stop ends without waiting for it`, async () => {
    const p = await live("stop-" + outage.kind);
    await outage.begin();
    const clicked = Date.now();
    await p.page.getByRole("button", { name: "Stop streaming" }).click();
    // The presence leave cannot be confirmed by a service that is gone; the phase does not wait
    // for it (the realtime client would give up on it after 10 s).
    await p.page.locator(".status-text", { hasText: "Idle" }).waitFor({ timeout: 30_000 });
    console.log(`the service ${outage.kind}: Idle ${Date.now() - clicked} ms after Stop was clicked`);
    assert.deepEqual((await p.calls("set_tray_streaming")).map((c) => c.args.state), ["idle", "starting", "live", "stopping", "idle"]);
    assert.equal((await p.calls("stop_stream")).length, 1);
    await p.context.close();
  });

  test(`the service ${outage.kind} while live: Sign out stops the stream first and forgets the session here`, async () => {
    const p = await live("signout-" + outage.kind);
    await outage.begin();
    await p.page.getByRole("button", { name: "Sign out" }).click();
    await p.page.locator(".signin-view").waitFor({ timeout: 15_000 });
    await waitFor(async () => !(SESSION_KEY in (await p.kv())), 5000, "the stored session removed");
    const calls = (await p.calls()).map((c) => (c.name === "kv_remove" ? "kv_remove " + String(c.args.key) : c.name));
    const stopped = calls.indexOf("stop_stream");
    assert.ok(stopped >= 0 && stopped < calls.indexOf("kv_remove " + SESSION_KEY), calls.join(", "));
    assert.ok(p.console.some((l) => l.type === "warning" && l.text.startsWith("[OrvelStream] sign out failed; the session is forgotten on this computer only:")));
    assert.equal(await p.page.locator(".root-header-right").count(), 0);
    await screenshot(p.page, "outage-signed-out-" + outage.kind);
    await p.context.close();
  });
}
