// Whether the user accepted the terms of service. Kept in page storage under a key carrying the
// terms version: a new version asks every user again.
import { Observable, type PageStorage } from "./observable.ts";

export const TERMS_VERSION = 1;
export const TERMS_KEY = `orvelstream.tos.accepted_v${TERMS_VERSION}`;

export type TermsAcceptance = "unknown" | "accepted" | "notAccepted";

export class TermsHolder {
  readonly acceptance = new Observable<TermsAcceptance>("unknown");

  constructor(private readonly storage: PageStorage) {}

  /** Reads the stored flag; only the exact text "true" counts as accepted. */
  load(): void {
    this.acceptance.set(this.storage.getItem(TERMS_KEY) === "true" ? "accepted" : "notAccepted");
  }

  accept(): void {
    this.storage.setItem(TERMS_KEY, "true");
    this.acceptance.set("accepted");
  }
}
