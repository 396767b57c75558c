// Whether the hosted service answers: the client's requests go through `wrap`, which notes after
// each whether the service answered. The loading screen says so at once when it does not, instead
// of after the client's own retries (about 25 s).
import { Observable } from "../state/observable.ts";

/** Answers a gateway gives when the service behind it is down. */
const GATEWAY_DOWN = new Set([502, 503, 504]);

export class ServiceReachability {
  /** null before the first answer. */
  readonly answering = new Observable<boolean | null>(null);

  wrap(fetchImpl: typeof fetch): typeof fetch {
    return async (input, init) => {
      let res: Response;
      try {
        res = await fetchImpl(input, init);
      } catch (e) {
        this.answering.set(false);
        throw e;
      }
      this.answering.set(!GATEWAY_DOWN.has(res.status));
      return res;
    };
  }
}
