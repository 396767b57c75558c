// Long texts at the window's size (680 × 600), in Chromium against the stand-in: names, addresses,
// room texts, warnings and errors stay inside their cards, the brand keeps its size, and the
// status with Start/Stop stays in view whatever stands above it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { screenshot, signedInStore, startHarness, type Harness } from "./harness.ts";
import { overflows, reachable } from "./layout-checks.ts";
import { waitFor } from "./wait.ts";

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const ACCEPTED = { "orvelstream.tos.accepted_v1": "true" };
/** Text with no place to break a line. */
const unbroken = (n: number, unit = "W") => unit.repeat(n);

let n = 0;
async function panelFor(setup: (email: string) => Promise<void>) {
  const email = `layout${++n}@example.org`;
  const kv = await signedInStore(h, email);
  await setup(email);
  const p = await h.open({ kv, localStorage: ACCEPTED });
  await p.page.locator(".stream-panel").waitFor();
  return p;
}

test('header: the brand keeps its size, the name ends in an ellipsis with the full name as tooltip, "Sign out" on one line', async () => {
  const names = [
    "Ann",
    "Alexandria Montgomery-Smythe", // 28: where the header used to break
    "Maximiliana Konstantinopoulou-Wittgenstein of the Northern Reaches",
    unbroken(120),
  ];
  let brandWidth: number | null = null;
  for (const name of names) {
    const p = await panelFor((email) => h.standIn.control("/users/display-name", { email, displayName: name }));
    const { page } = p;
    await page.locator(".root-user").waitFor();
    const m = await page.evaluate(() => {
      const rect = (sel: string) => document.querySelector(sel)!.getBoundingClientRect();
      const user = document.querySelector<HTMLElement>(".root-user")!;
      const button = document.querySelector<HTMLElement>(".root-header-right .orvel-btn")!;
      const range = document.createRange();
      range.selectNodeContents(button);
      return {
        brand: rect(".root-brand").width,
        labelRight: rect(".root-brand-label").right,
        userLeft: rect(".root-user").left,
        userRight: rect(".root-user").right,
        buttonLeft: rect(".root-header-right .orvel-btn").left,
        buttonLines: range.getClientRects().length,
        title: user.title,
        text: user.textContent,
        cut: user.scrollWidth > user.clientWidth,
        ellipsis: getComputedStyle(user).textOverflow,
      };
    });
    brandWidth ??= m.brand;
    assert.equal(m.brand, brandWidth, `${name.length} characters: the brand keeps its width`);
    assert.ok(m.labelRight <= m.userLeft, `${name.length} characters: the name starts after "Stream" (${m.labelRight} / ${m.userLeft})`);
    assert.ok(m.userRight <= m.buttonLeft, `${name.length} characters: the name ends before "Sign out"`);
    assert.equal(m.buttonLines, 1, `${name.length} characters: "Sign out" on one line`);
    assert.equal(m.title, name);
    assert.equal(m.text, name);
    assert.equal(m.ellipsis, "ellipsis");
    assert.equal(m.cut, name.length > 26, `${name.length} characters: cut only when it does not fit`);
    assert.deepEqual(await overflows(page), [], `${name.length} characters`);
    if (name.length === 120) await screenshot(page, "layout-long-name");
    await p.context.close();
  }
});

test("sign-in: a 119-character address and a long error stay inside the card", async () => {
  const email = `${"a".repeat(50)}.${"b".repeat(35)}@${"c".repeat(20)}.example.org`;
  assert.equal(email.length, 119);
  const p = await h.open({ localStorage: ACCEPTED });
  const { page } = p;
  await page.locator(".signin-view input").fill(email);
  await page.locator(".signin-view input").press("Enter");
  await page.locator(".auth-hint", { hasText: "we sent to" }).waitFor();
  assert.deepEqual(await overflows(page), []);
  await screenshot(page, "layout-long-address");

  const message = "Token has expired or is invalid: " + unbroken(90, "x") + " (request id " + unbroken(40, "0") + ")";
  await h.standIn.control("/fail", { path: "/auth/v1/verify", status: 403, body: { code: 403, error_code: "otp_expired", msg: message } });
  await page.locator(".signin-view input").fill("123456");
  await page.locator(".signin-view input").press("Enter");
  await page.locator(".auth-error").waitFor();
  assert.equal(await page.locator(".auth-error").textContent(), message);
  assert.deepEqual(await overflows(page), []);
  await p.context.close();
});

test("stream panel: whatever stands above it, the status and Start/Stop stay in view and the texts in the card", async () => {
  const longRoom = {
    name: "The " + unbroken(80, "Q") + " room",
    description: ("A weekly review of everything we shipped. ".repeat(12) + "Notes: https://wiki.example.org/" + unbroken(120, "n")).trim(),
    hostDisplayName: "Host " + unbroken(70, "H"),
  };
  const warning = (i: number, long: boolean) => ({
    id: "w" + i,
    category: i % 2 ? "network" : "capture",
    message: long ? "Network connection dropped — " + unbroken(100, "z") : "Encoder is dropping frames (31/60 fps).",
  });
  const cases: Array<{ name: string; room?: boolean; warnings?: number; long?: boolean; error?: string }> = [
    { name: "a long room", room: true },
    { name: "two warnings", warnings: 2 },
    { name: "three warnings", warnings: 3 },
    { name: "six long warnings under a long room", room: true, warnings: 6, long: true },
    { name: "a three-line error under a long room", room: true, error: "starting screen + audio capture: " + "the capture thread gave up after 5 s without a frame; ".repeat(3) + unbroken(60, "e") },
  ];
  for (const c of cases) {
    const code = "LONG" + ++n;
    if (c.room) await h.standIn.control("/rooms", { code, ...longRoom });
    const p = await panelFor(async (email) => {
      if (c.room) await h.standIn.control("/users/current-room", { email, room: code });
    });
    const { page } = p;
    await page.locator(".room-title").waitFor();
    if (c.error) {
      await p.answer("start_stream", { error: c.error });
      await page.getByRole("button", { name: "Start streaming" }).click();
      await page.locator(".status-text", { hasText: "Error: " }).waitFor();
      // The dot sits level with the first line of a text of three lines or more.
      const m = await page.evaluate(() => {
        const text = document.querySelector(".status-text")!;
        const range = document.createRange();
        range.selectNodeContents(text);
        const lines = Array.from(range.getClientRects());
        const dot = document.querySelector(".status-dot")!.getBoundingClientRect();
        return { lines: lines.length, first: (lines[0].top + lines[0].bottom) / 2, dot: (dot.top + dot.bottom) / 2 };
      });
      assert.ok(m.lines >= 3, `${c.name}: ${m.lines} lines`);
      assert.ok(Math.abs(m.dot - m.first) <= 1.5, `${c.name}: dot at ${m.dot}, first line at ${m.first}`);
      assert.equal(await reachable(page, ".action-row .orvel-btn"), true, c.name);
    } else {
      await page.getByRole("button", { name: "Start streaming" }).click();
      await page.locator(".status-text", { hasText: "Live" }).waitFor();
      for (let i = 0; i < (c.warnings ?? 0); i++) await p.emit("stream://warning", warning(i, !!c.long));
      await waitFor(async () => (await page.locator(".warning-item").count()) === (c.warnings ?? 0));
    }
    assert.equal(await reachable(page, ".status-text"), true, c.name + ": the status");
    assert.deepEqual(await overflows(page), [], c.name);
    await screenshot(page, "layout-" + c.name.replaceAll(" ", "-"));
    if (!c.error) {
      // Stopped with one click where the button is, no scrolling.
      assert.equal(await reachable(page, ".action-row .orvel-btn"), true, c.name + ": Stop");
      const box = (await page.locator(".action-row .orvel-btn").boundingBox())!;
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await page.locator(".status-text", { hasText: "Idle" }).waitFor();
    }
    await p.context.close();
  }
});
