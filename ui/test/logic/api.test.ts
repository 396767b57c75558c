// apiFetch and the three calls against a fake fetch.
import assert from "node:assert/strict";
import { test } from "node:test";
import { createServiceApi } from "../../src/service/api.ts";
import { ServiceReachability } from "../../src/service/reachability.ts";
import { redactAddress } from "../../src/service/redact.ts";

type Seen = { url: string; method: string; headers: Record<string, string>; body: string | null };

function fixture(respond: (s: Seen) => Response, signedIn = true) {
  const seen: Seen[] = [];
  const fetchImpl = (async (url: string, init: RequestInit) => {
    const headers: Record<string, string> = {};
    new Headers(init.headers).forEach((v, k) => (headers[k] = v));
    const s = { url, method: init.method ?? "GET", headers, body: (init.body as string) ?? null };
    seen.push(s);
    return respond(s);
  }) as unknown as typeof fetch;
  const auth = { getSession: async () => ({ data: { session: signedIn ? { access_token: "tok-1" } : null } }) };
  return { seen, api: createServiceApi(auth, "https://svc.example.net/", "anon-key", fetchImpl) };
}

const json = (v: unknown, status = 200) => new Response(JSON.stringify(v), { status });

test("requests carry the bearer token, the anonymous key and JSON headers; caller headers are replaced", async () => {
  const f = fixture(() => json({ ok: 1 }));
  await f.api.apiFetch("/x", { headers: { Authorization: "Bearer other", apikey: "other", "X-Extra": "1" } });
  await f.api.apiFetch("/y", { method: "POST", body: "{}" });
  await f.api.apiFetch("/z", { method: "POST", body: "a=b", headers: { "Content-Type": "application/x-www-form-urlencoded" } });
  assert.equal(f.seen[0].url, "https://svc.example.net/functions/v1/api/x");
  assert.deepEqual(f.seen[0].headers, { authorization: "Bearer tok-1", apikey: "anon-key", accept: "application/json", "x-extra": "1" });
  assert.equal(f.seen[1].headers["content-type"], "application/json");
  assert.equal(f.seen[2].headers["content-type"], "application/x-www-form-urlencoded");
});

test('without a session every call fails with "Not signed in."', async () => {
  const f = fixture(() => json({}), false);
  for (const call of [() => f.api.getMe(), () => f.api.getRoom("R"), () => f.api.startLiveInput("n")]) {
    await assert.rejects(call(), { message: "Not signed in." });
  }
  assert.equal(f.seen.length, 0);
});

test("the three calls: paths, bodies, and their error messages", async () => {
  const f = fixture((s) => (s.url.endsWith("/users/me") ? json({ currentRoom: "R" }) : json({ error: "nope" }, 404)));
  assert.deepEqual(await f.api.getMe(), { currentRoom: "R" });
  await assert.rejects(f.api.getRoom("a b/c"), { message: '/rooms/a b/c 404: {"error":"nope"}' });
  assert.equal(f.seen[1].url, "https://svc.example.net/functions/v1/api/rooms/a%20b%2Fc");

  const g = fixture(() => new Response("quota exceeded", { status: 429 }));
  await assert.rejects(g.api.getMe(), { message: "/users/me 429: quota exceeded" });
  await assert.rejects(g.api.startLiveInput(""), { message: "/streams/start 429: quota exceeded" });
  await assert.rejects(g.api.startLiveInput("Ann"));
  await assert.rejects(g.api.startLiveInput(null));
  assert.deepEqual(
    g.seen.slice(1).map((s) => [s.method, s.body]),
    [
      ["POST", "{}"],
      ["POST", '{"name":"Ann"}'],
      ["POST", "{}"],
    ],
  );
});

test("addresses are shown by scheme, host and port only", () => {
  const cases: Array<[string, string]> = [
    ["https://ingest.example.net:8443/live/abc/whip?token=s3cret", "https://ingest.example.net:8443/…"],
    ["http://127.0.0.1:54321/whip/abc", "http://127.0.0.1:54321/…"],
    ["https://ingest.example.net/live/abc", "https://ingest.example.net/…"],
    ["not an address", "(unparsable address)"],
  ];
  for (const [input, want] of cases) assert.equal(redactAddress(input), want);
});

test('reachability: a request that cannot reach the service, or a gateway\'s 502-504, is "not answering"; any other answer is', async () => {
  const r = new ServiceReachability();
  assert.equal(r.answering.get(), null);
  const cases: Array<[() => Promise<Response>, boolean]> = [
    [async () => Promise.reject(new TypeError("Failed to fetch")), false],
    [async () => new Response("{}", { status: 200 }), true],
    [async () => new Response("bad gateway", { status: 502 }), false],
    [async () => new Response('{"msg":"Invalid Refresh Token"}', { status: 400 }), true],
    [async () => new Response("", { status: 503 }), false],
    [async () => new Response("oops", { status: 500 }), true],
  ];
  for (const [answer, want] of cases) {
    const wrapped = r.wrap((async () => answer()) as unknown as typeof fetch);
    await wrapped("https://svc.example.net/auth/v1/token").catch(() => {});
    assert.equal(r.answering.get(), want, String(answer));
  }
  // The answer itself passes through untouched.
  const res = await r.wrap((async () => new Response("x", { status: 418 })) as unknown as typeof fetch)("u");
  assert.equal(res.status, 418);
  await assert.rejects(r.wrap((async () => Promise.reject(new TypeError("down"))) as unknown as typeof fetch)("u"), TypeError);
});
