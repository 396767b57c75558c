// Where a stream goes: the member's room, or a WHIP server of the user's own. The server's address
// and token are credentials: the form hands them once to the program, which keeps them (the
// desktop's keyring, else a private file) and fills them in itself when a stream starts. This page
// only ever knows what the program lets it show: the host, whether a token is set, where they are
// kept. The choice itself is a page setting ("orvelstream.destination").
import { Cmd, errorMessage, type Bridge } from "../bridge.ts";
import { Observable, type PageStorage } from "./observable.ts";

export type DestinationChoice = "room" | "whipServer";

export const DESTINATION_KEY = "orvelstream.destination";
const STORED: Record<DestinationChoice, string> = { room: "room", whipServer: "whip_server" };

/** The stored choice; anything else (or nothing) is the room. */
export function readStoredDestination(storage: PageStorage): DestinationChoice {
  return storage.getItem(DESTINATION_KEY) === STORED.whipServer ? "whipServer" : "room";
}

// ---- the form's rules (the program checks the same on save) ----

export const ADDRESS_NOT_URL = "Enter the server's full WHIP address, starting with https://";
export const ADDRESS_NOT_SECURE = "Use https, or http only for a server on this machine";
export const TOKEN_NOT_USABLE = "The token must be one run of visible characters, without spaces";

/** This machine's loopback, as a URL's hostname shows it: "localhost", 127.0.0.0/8, [::1] and the
 *  IPv4 loopback mapped into IPv6 (which the URL parser writes in hexadecimal). */
export function isLoopbackHost(hostname: string): boolean {
  const h = hostname.toLowerCase();
  if (h === "localhost" || h === "[::1]") return true;
  if (/^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h)) return true;
  return /^\[::ffff:7f[0-9a-f]{2}:[0-9a-f]{1,4}\]$/.test(h);
}

/** The address rule of `orvelstream publish`: https, or http to this machine only. Null when the
 *  address may be saved, else the text to show. */
export function checkWhipAddress(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return ADDRESS_NOT_URL;
  }
  if ((url.protocol !== "https:" && url.protocol !== "http:") || !url.hostname) return ADDRESS_NOT_URL;
  if (url.protocol === "http:" && !isLoopbackHost(url.hostname)) return ADDRESS_NOT_SECURE;
  return null;
}

/** A token fit for an Authorization header: none, or one run of visible ASCII characters. */
export function checkToken(text: string): string | null {
  return /^[\x21-\x7e]*$/.test(text) ? null : TOKEN_NOT_USABLE;
}

// ---- the server's answers, in words ----

export const TOKEN_REFUSED = "The server refused the token";
export const ADDRESS_UNKNOWN = "The server does not know this address";
export const SERVER_UNREACHABLE = "Can't reach the server";

/** What a failure of a stream to the user's own server says: the server's answer in words where
 *  the program's text names one, else the program's text as it stands. */
export function ownServerError(message: string): string {
  const status = /WHIP POST offer status (\d{3})\b/.exec(message)?.[1];
  if (status === "401" || status === "403") return TOKEN_REFUSED;
  if (status === "404") return ADDRESS_UNKNOWN;
  if (/WHIP POST offer failed\b/.test(message)) return SERVER_UNREACHABLE;
  return message;
}

// ---- what the program lets the page see ----

export type KeptIn = "keyring" | "file";

export interface WhipServerView {
  saved: boolean;
  /** The server's host (with its port when not the usual one); null when nothing is saved. */
  host: string | null;
  tokenSet: boolean;
  /** Where the settings are kept, or where a save would keep them. */
  keptIn: KeptIn;
}

/** The program's answer as the page keeps it; anything malformed counts as nothing saved. */
export function asWhipServerView(raw: unknown): WhipServerView {
  const r = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const saved = r.saved === true && typeof r.host === "string";
  return {
    saved,
    host: saved ? (r.host as string) : null,
    tokenSet: saved && r.token_set === true,
    keptIn: r.kept_in === "file" ? "file" : "keyring",
  };
}

export const KEPT_IN_KEYRING = "Kept in your desktop's keyring.";
export const KEPT_IN_FILE = "No keyring answered: kept in a private file that only you can read.";

export function keptInText(keptIn: KeptIn): string {
  return keptIn === "keyring" ? KEPT_IN_KEYRING : KEPT_IN_FILE;
}

// ---- the holder ----

export interface DestinationState {
  choice: DestinationChoice;
  /** Null until the program has answered. */
  server: WhipServerView | null;
  busy: boolean;
  /** The last failure of reading, saving or forgetting. */
  error: string | null;
}

export class DestinationHolder {
  readonly state: Observable<DestinationState>;

  constructor(
    private readonly bridge: Bridge,
    private readonly storage: PageStorage,
  ) {
    this.state = new Observable<DestinationState>({ choice: readStoredDestination(storage), server: null, busy: false, error: null });
  }

  choose(choice: DestinationChoice): void {
    this.storage.setItem(DESTINATION_KEY, STORED[choice]);
    this.state.update({ choice });
  }

  async load(): Promise<void> {
    try {
      this.state.update({ server: asWhipServerView(await this.bridge.invoke(Cmd.getWhipDestination)), error: null });
    } catch (e) {
      this.state.update({ error: errorMessage(e) });
    }
  }

  /** Checks both rules, then hands the settings to the program. True once they are kept; the
   *  caller then forgets what was typed. */
  async save(address: string, token: string): Promise<boolean> {
    // A pasted token often brings a line break or a blank along.
    token = token.trim();
    const refused = checkWhipAddress(address) ?? checkToken(token);
    if (refused) {
      this.state.update({ error: refused });
      return false;
    }
    this.state.update({ busy: true, error: null });
    try {
      const view = await this.bridge.invoke(Cmd.saveWhipDestination, { whip_url: address.trim(), bearer_token: token });
      this.state.update({ server: asWhipServerView(view), busy: false });
      return true;
    } catch (e) {
      this.state.update({ busy: false, error: errorMessage(e) });
      return false;
    }
  }

  async forget(): Promise<void> {
    this.state.update({ busy: true, error: null });
    try {
      this.state.update({ server: asWhipServerView(await this.bridge.invoke(Cmd.forgetWhipDestination)), busy: false });
    } catch (e) {
      this.state.update({ busy: false, error: errorMessage(e) });
    }
  }

  clearError(): void {
    if (this.state.get().error !== null) this.state.update({ error: null });
  }
}
