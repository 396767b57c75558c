// Where the stream goes, at the top of the stream panel. Signed in: a choice between the room and
// a WHIP server of the user's own; signed out: the own server alone, with a way back to the
// sign-in. For the own server, its settings: what the program lets the page show of the saved
// ones (host, token or not, where they are kept) with Change and Forget, or the form that hands
// new ones to the program. What was typed is dropped as soon as the program keeps it.
import { useEffect, useRef, useState } from "preact/hooks";
import { keptInText, type DestinationChoice, type DestinationHolder } from "../state/destination.ts";
import { useObservable } from "./use-observable.ts";

const CHOICES: Array<{ choice: DestinationChoice; label: string }> = [
  { choice: "room", label: "Your room" },
  { choice: "whipServer", label: "Your WHIP server" },
];
const NOT_SET_UP = "not set up yet";
const IN_ORVEL = "in Orvel";

export function DestinationBlock({ holder, signedIn, busy }: { holder: DestinationHolder; signedIn: boolean; busy: boolean }) {
  const { choice, server } = useObservable(holder.state);
  useEffect(() => {
    void holder.load();
  }, [holder]);
  const ownServer = !signedIn || choice === "whipServer";
  const host = server?.saved ? server.host : null;

  // One radio group: Tab reaches the chosen one, the arrow keys move the choice.
  const buttons = useRef<Array<HTMLButtonElement | null>>([]);
  const onKeyDown = (e: KeyboardEvent) => {
    if (!["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"].includes(e.key) || busy) return;
    e.preventDefault();
    const next = choice === "room" ? 1 : 0;
    holder.choose(CHOICES[next].choice);
    buttons.current[next]?.focus();
  };

  return (
    <div class="destination-block">
      {signedIn ? (
        <div class="destination-row" role="radiogroup" aria-label="Destination" onKeyDown={onKeyDown}>
          {CHOICES.map((c, i) => {
            const checked = c.choice === choice;
            return (
              <button
                key={c.choice}
                ref={(el) => {
                  buttons.current[i] = el;
                }}
                type="button"
                role="radio"
                aria-checked={checked}
                aria-label={c.choice === "whipServer" && host ? c.label + ", " + host : c.label}
                tabIndex={checked ? 0 : -1}
                disabled={busy}
                class={"destination-choice" + (checked ? " checked" : "")}
                onClick={() => holder.choose(c.choice)}
              >
                <span class="destination-choice-label">{c.label}</span>
                {c.choice === "room" ? (
                  <span class="destination-detail">{IN_ORVEL}</span>
                ) : host ? (
                  <span class="destination-host">{host}</span>
                ) : (
                  <span class="destination-detail">{NOT_SET_UP}</span>
                )}
              </button>
            );
          })}
        </div>
      ) : (
        <span class="destination-label">Your WHIP server</span>
      )}
      {ownServer ? <WhipServerSettings holder={holder} busy={busy} /> : null}
      {signedIn ? null : (
        <button type="button" class="quiet-link destination-sign-in" disabled={busy} onClick={() => holder.choose("room")}>
          Sign in to stream to your room instead
        </button>
      )}
    </div>
  );
}

function WhipServerSettings({ holder, busy }: { holder: DestinationHolder; busy: boolean }) {
  const { server, busy: saving, error } = useObservable(holder.state);
  const [editing, setEditing] = useState(false);
  const [address, setAddress] = useState("");
  const [token, setToken] = useState("");
  const [tokenShown, setTokenShown] = useState(false);
  const addressField = useRef<HTMLInputElement>(null);
  const locked = busy || saving;

  const close = () => {
    setAddress("");
    setToken("");
    setTokenShown(false);
    setEditing(false);
    holder.clearError();
  };
  const save = async () => {
    if (locked || !address.trim()) return;
    if (await holder.save(address, token)) close();
  };

  if (server === null) {
    if (!error) return <p class="whip-server-note">Loading…</p>;
    // Settings the program cannot read can still be forgotten, and saved anew.
    return (
      <div class="whip-server">
        <p class="whip-server-error" role="alert">
          {error}
        </p>
        <div class="whip-server-actions">
          <button type="button" class="orvel-btn orvel-btn-secondary" disabled={locked} onClick={() => void holder.forget()}>
            Forget
          </button>
        </div>
      </div>
    );
  }

  if (server.saved && !editing) {
    return (
      <div class="whip-server">
        <div class="whip-server-summary">
          <span class="whip-server-host" data-selectable="true">
            {server.host}
          </span>
          <span class="whip-server-meta">{server.tokenSet ? "· bearer token set" : "· no bearer token"}</span>
        </div>
        <p class="whip-server-note">{keptInText(server.keptIn)}</p>
        {error ? (
          <p class="whip-server-error" role="alert">
            {error}
          </p>
        ) : null}
        <div class="whip-server-actions">
          <button
            type="button"
            class="orvel-btn orvel-btn-secondary"
            disabled={locked}
            onClick={() => {
              holder.clearError();
              setEditing(true);
              requestAnimationFrame(() => addressField.current?.focus());
            }}
          >
            Change
          </button>
          <button type="button" class="orvel-btn orvel-btn-secondary" disabled={locked} onClick={() => void holder.forget()}>
            Forget
          </button>
        </div>
      </div>
    );
  }

  const onEnter = (e: KeyboardEvent) => {
    if (e.key === "Enter") void save();
  };
  return (
    <div class="whip-server whip-server-form">
      <label class="whip-field">
        <span class="whip-field-label">WHIP address</span>
        <input
          ref={addressField}
          class="orvel-input"
          type="url"
          name="whip-address"
          placeholder="https://whip.example.com/whip/…"
          autocomplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellcheck={false}
          disabled={locked}
          value={address}
          onInput={(e) => {
            setAddress(e.currentTarget.value);
            holder.clearError();
          }}
          onKeyDown={onEnter}
        />
      </label>
      <label class="whip-field">
        <span class="whip-field-label">Bearer token (optional)</span>
        <span class="whip-token-row">
          <input
            class="orvel-input"
            type={tokenShown ? "text" : "password"}
            name="whip-token"
            autocomplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            spellcheck={false}
            disabled={locked}
            value={token}
            onInput={(e) => {
              setToken(e.currentTarget.value);
              holder.clearError();
            }}
            onKeyDown={onEnter}
          />
          <button
            type="button"
            class="orvel-btn orvel-btn-secondary whip-token-toggle"
            aria-label={tokenShown ? "Hide token" : "Show token"}
            aria-pressed={tokenShown}
            onClick={() => setTokenShown(!tokenShown)}
          >
            {tokenShown ? "Hide" : "Show"}
          </button>
        </span>
      </label>
      <p class="whip-server-note">{keptInText(server.keptIn)}</p>
      {error ? (
        <p class="whip-server-error" role="alert">
          {error}
        </p>
      ) : null}
      <div class="whip-server-actions">
        {server.saved ? (
          <button type="button" class="orvel-btn orvel-btn-secondary" disabled={saving} onClick={close}>
            Cancel
          </button>
        ) : null}
        <button type="button" class="orvel-btn orvel-btn-secondary" disabled={locked || !address.trim()} onClick={() => void save()}>
          {saving ? "Saving…" : "Save"}
        </button>
      </div>
    </div>
  );
}
