// The Orvel service's own API under /functions/v1/api, called with the user's bearer token.

/** What the API needs from the authentication client: the current session. */
export interface SessionSource {
  getSession(): Promise<{ data: { session: { access_token: string } | null } }>;
}

export interface MeResponse {
  currentRoom?: string | null;
  displayName?: string | null;
}

export interface RoomDetail {
  roomName?: string;
  roomCode?: string;
  activeUsers?: number | null;
  maxUsers?: number | null;
  isPublic?: boolean;
  host?: { displayName?: string | null } | null;
  description?: string | null;
}

export interface LiveInput {
  uid: string;
  whip_url: string;
  whep_url: string;
}

export interface ServiceApi {
  apiFetch(path: string, init?: RequestInit): Promise<Response>;
  getMe(): Promise<MeResponse>;
  getRoom(code: string): Promise<RoomDetail>;
  startLiveInput(name: string | null | undefined): Promise<LiveInput>;
}

export function createServiceApi(
  auth: SessionSource,
  baseUrl: string,
  anonKey: string,
  fetchImpl: typeof fetch = (input, init) => fetch(input, init),
): ServiceApi {
  const root = baseUrl.replace(/\/+$/, "") + "/functions/v1/api";

  async function apiFetch(path: string, init: RequestInit = {}): Promise<Response> {
    const { data } = await auth.getSession();
    const session = data.session;
    if (!session) throw new Error("Not signed in.");
    const headers = new Headers(init.headers);
    headers.set("Authorization", "Bearer " + session.access_token);
    headers.set("apikey", anonKey);
    headers.set("Accept", "application/json");
    if (init.body != null && !headers.has("Content-Type")) headers.set("Content-Type", "application/json");
    return fetchImpl(root + path, { ...init, headers });
  }

  // `label` names the call in its error message: the path as written, before encoding.
  async function call<T>(path: string, label: string, init?: RequestInit): Promise<T> {
    const res = await apiFetch(path, init);
    if (!res.ok) {
      const body = await res.text().catch(() => "");
      throw new Error(label + " " + res.status + ": " + body);
    }
    return (await res.json()) as T;
  }

  return {
    apiFetch,
    getMe: () => call<MeResponse>("/users/me", "/users/me"),
    getRoom: (code) => call<RoomDetail>("/rooms/" + encodeURIComponent(code), "/rooms/" + code),
    startLiveInput: (name) =>
      call<LiveInput>("/streams/start", "/streams/start", {
        method: "POST",
        body: JSON.stringify(typeof name === "string" && name !== "" ? { name } : {}),
      }),
  };
}
