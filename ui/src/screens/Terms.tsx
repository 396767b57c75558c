// First launch: the user accepts the terms of service before anything else.
import { useState } from "preact/hooks";
import type { Bridge } from "../bridge.ts";
import type { TermsHolder } from "../state/terms.ts";
import { openExternal } from "./open-external.ts";

export function TermsView({ terms, bridge, termsUrl }: { terms: TermsHolder; bridge: Bridge; termsUrl: string }) {
  const [ticked, setTicked] = useState(false);
  const openTerms = () => {
    openExternal(bridge, termsUrl).catch((e) => console.warn("open TOS failed", e));
  };
  return (
    <section class="orvel-section tos-view">
      <p class="tos-welcome">Welcome.</p>
      <p class="tos-hint">Before you can use OrvelStream, please review and accept our Terms of Service.</p>
      <button type="button" class="tos-link-btn" onClick={openTerms}>
        Read the Terms of Service ↗
      </button>
      <label class="tos-checkbox">
        <input
          type="checkbox"
          checked={ticked}
          onChange={(e) => setTicked(e.currentTarget.checked)}
          onKeyDown={(e) => {
            // Space ticks a box by itself; Enter does here too, as on the buttons around it.
            if (e.key !== "Enter") return;
            e.preventDefault();
            setTicked(!e.currentTarget.checked);
          }}
        />
        <span>
          I have read and agree to the{" "}
          <a
            href={termsUrl}
            onClick={(e) => {
              e.preventDefault();
              openTerms();
            }}
          >
            Terms of Service
          </a>
          .
        </span>
      </label>
      <button type="button" class="orvel-btn orvel-btn-primary" disabled={!ticked} onClick={() => terms.accept()}>
        Continue
      </button>
    </section>
  );
}
