// Signing in with an e-mail code against the real service stand-in, in Chromium.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startHarness, type Harness } from "./harness.ts";
import { waitFor } from "./wait.ts";

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const ACCEPTED = { "orvelstream.tos.accepted_v1": "true" };
const SESSION_KEY = "sb-127-auth-token";

test("sign in with the mailed code, sign out, and a stored session skips the sign-in", async () => {
  const email = "ann@example.org";
  await h.standIn.control("/users/display-name", { email, displayName: "Ann Example" });
  const p = await h.open({ localStorage: ACCEPTED });
  const { page } = p;
  await page.locator(".signin-view").waitFor();
  await waitFor(() => p.console.some((l) => l.text.startsWith("[OrvelStream] startup refresh failed: ")), 5000, "the start-up refresh");
  assert.equal(await page.locator(".signin-view h2").textContent(), "Sign in");
  assert.equal(await page.locator(".auth-hint").textContent(), "Enter your email and we'll send a 6-digit code.");

  const input = page.locator(".signin-view input");
  const send = page.locator(".signin-view .orvel-btn-primary");
  for (const [typed, enabled] of [["ann", false], ["ann@example", false], ["annexample.org", false], [email, true]] as const) {
    await input.fill(typed);
    assert.equal(await send.isEnabled(), enabled, typed);
  }
  assert.equal(await send.textContent(), "Send code");

  // A refused request stays on the e-mail step and shows the service's message.
  await h.standIn.control("/fail", { path: "/auth/v1/otp", status: 429, body: { code: 429, error_code: "over_email_send_rate_limit", msg: "Email rate limit exceeded" } });
  await send.click();
  await page.locator(".auth-error").waitFor();
  assert.equal(await page.locator(".auth-error").textContent(), "Email rate limit exceeded");
  assert.equal(await page.locator(".auth-hint").textContent(), "Enter your email and we'll send a 6-digit code.");

  // While the request is under way the button reads "Sending…" and is disabled.
  let release!: () => void;
  const held = new Promise<void>((r) => (release = r));
  await page.route("**/auth/v1/otp", async (route) => {
    await held;
    await route.continue();
  });
  await send.click();
  await waitFor(async () => (await send.textContent()) === "Sending…");
  assert.equal(await send.isDisabled(), true);
  release();
  await page.locator(".auth-hint", { hasText: "Enter the 6-digit code we sent to ann@example.org." }).waitFor();
  await page.unroute("**/auth/v1/otp");
  assert.equal(await page.locator(".auth-error").count(), 0, "a successful request clears the error");

  const codeInput = page.locator(".signin-view input");
  assert.equal(await codeInput.getAttribute("placeholder"), "123456");
  const verify = page.getByRole("button", { name: "Verify" });

  // "Use a different email" keeps the address and forgets the code.
  await codeInput.fill("12");
  await page.getByRole("button", { name: "Use a different email" }).click();
  assert.equal(await page.locator(".signin-view input").inputValue(), email);
  // A second code within the minute needs the stand-in's limits reset.
  await h.standIn.control("/sign-in-limits?email=" + encodeURIComponent(email), undefined, "DELETE");
  await page.locator(".signin-view input").press("Enter");
  await page.locator(".auth-hint", { hasText: "we sent to" }).waitFor();
  assert.equal(await codeInput.inputValue(), "");

  await codeInput.fill("00000");
  assert.equal(await verify.isDisabled(), true, "five characters are not enough");
  await codeInput.fill("000000");
  assert.equal(await verify.isEnabled(), true);
  await verify.click();
  await page.locator(".auth-error").waitFor();
  assert.ok((await page.locator(".auth-error").textContent())!.length > 0);
  assert.equal(await page.locator(".auth-hint", { hasText: "we sent to" }).count(), 1, "still on the code step");

  const { code } = await h.standIn.control<{ code: string }>("/codes?email=" + encodeURIComponent(email));
  await codeInput.fill(code);
  await codeInput.press("Enter");
  await page.locator(".stream-panel").waitFor();
  await page.locator(".root-user", { hasText: "Ann Example" }).waitFor();
  assert.equal(await page.locator(".root-header-right button").textContent(), "Sign out");
  assert.ok(p.console.some((l) => l.text === "[OrvelStream] auth event=SIGNED_IN email=ann@example.org"));
  const kv = await p.kv();
  assert.ok(JSON.parse(kv[SESSION_KEY]).access_token, "the session lives in the program store");

  // A new page load with that store starts signed in, without a refresh.
  const again = await h.open({ kv, localStorage: ACCEPTED });
  await again.page.locator(".stream-panel").waitFor();
  assert.equal(again.console.some((l) => l.text.includes("startup refresh")), false);
  await again.context.close();

  await page.getByRole("button", { name: "Sign out" }).click();
  await page.locator(".signin-view").waitFor();
  assert.equal(await page.locator(".stream-panel").count(), 0);
  assert.equal(await page.locator(".root-header-right").count(), 0);
  await waitFor(async () => !(SESSION_KEY in (await p.kv())), 5000, "the stored session removed");
  // Leaving the panel stopped whatever streamed.
  assert.ok((await p.calls("stop_stream")).length >= 1);
  assert.deepEqual(p.violations, []);
  await p.context.close();
});

test('a user without a display name sees only "Sign out"', async () => {
  const { signedInStore } = await import("./harness.ts");
  const kv = await signedInStore(h, "nameless@example.org");
  await h.standIn.control("/users/display-name", { email: "nameless@example.org", displayName: null });
  const p = await h.open({ kv, localStorage: ACCEPTED });
  await p.page.locator(".stream-panel").waitFor();
  await waitFor(() => p.console.some((l) => l.text.startsWith("[OrvelStream] auth event=")), 5000, "the session restored");
  await p.page.waitForLoadState("networkidle");
  assert.equal(await p.page.locator(".root-user").count(), 0);
  assert.equal(await p.page.locator(".root-header-right button").textContent(), "Sign out");
  await p.context.close();
});

test("codes pasted from an e-mail are the digits of the code; each step's field takes the focus", async () => {
  const fullWidth = (code: string) => Array.from(code, (d) => String.fromCharCode(0xff10 + Number(d))).join("");
  const pasted: Array<[string, (code: string) => string]> = [
    ["spaces around", (c) => " " + c + " "],
    ["a space inside", (c) => c.slice(0, 3) + " " + c.slice(3)],
    ["a dash inside", (c) => c.slice(0, 3) + "-" + c.slice(3)],
    ["full-width digits", fullWidth],
  ];
  for (const [i, [what, form]] of pasted.entries()) {
    const email = `pasted${i}@example.org`;
    const p = await h.open({ localStorage: ACCEPTED });
    const { page } = p;
    await page.locator(".signin-view").waitFor();
    await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label") === "Email address"), 5000, "the address field focused");
    await page.keyboard.insertText(email);
    await page.keyboard.press("Enter");
    await page.locator(".auth-hint", { hasText: "we sent to" }).waitFor();
    await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label") === "6-digit code"), 5000, "the code field focused");
    const { code } = await h.standIn.control<{ code: string }>("/codes?email=" + encodeURIComponent(email));
    await page.keyboard.insertText(form(code));
    assert.equal(await page.locator(".signin-view input").inputValue(), code, what);
    assert.equal(await page.getByRole("button", { name: "Verify" }).isEnabled(), true, what);
    await page.keyboard.press("Enter");
    await page.locator(".stream-panel").waitFor();
    assert.equal(p.console.some((l) => l.text.includes("Token has expired or is invalid")), false, what);
    await p.context.close();
  }
});

test('"Use a different email" clears the code\'s error and puts the focus back on the address', async () => {
  const email = "wrong-code@example.org";
  const p = await h.open({ localStorage: ACCEPTED });
  const { page } = p;
  await page.locator(".signin-view input").fill(email);
  await page.locator(".signin-view input").press("Enter");
  await page.locator(".auth-hint", { hasText: "we sent to" }).waitFor();
  const { code } = await h.standIn.control<{ code: string }>("/codes?email=" + encodeURIComponent(email));
  const wrong = code === "000000" ? "111111" : "000000";
  await page.locator(".signin-view input").fill(wrong);
  await page.locator(".signin-view input").press("Enter");
  await page.locator(".auth-error").waitFor();
  await page.getByRole("button", { name: "Use a different email" }).click();
  assert.equal(await page.locator(".auth-error").count(), 0);
  assert.equal(await page.locator(".signin-view input").inputValue(), email);
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Email address");
  await p.context.close();
});
