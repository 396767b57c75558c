// Sign-in by e-mail one-time code: the address first, then the code that was mailed. Each step's
// field takes the focus when the step opens, and Enter in it does what the step's button does.
// Below, a quiet way to the stream panel without an account: a WHIP server of the user's own.
import { useEffect, useRef, useState } from "preact/hooks";
import type { SessionHolder } from "../state/session.ts";
import { canSendCode, canVerifyCode, codeDigits } from "../state/sign-in.ts";
import { useObservable } from "./use-observable.ts";

type Step = "email" | "code";

export function SignInView({ session, onOwnServer }: { session: SessionHolder; onOwnServer?: () => void }) {
  const { lastError } = useObservable(session.state);
  const [step, setStep] = useState<Step>("email");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    field.current?.focus();
  }, [step]);

  const send = async () => {
    if (!canSendCode(email, busy)) return;
    setBusy(true);
    const sent = await session.sendCode(email);
    setBusy(false);
    // On to the code; or back in the field to correct the address.
    if (sent) setStep("code");
    else field.current?.focus();
  };
  const verify = async () => {
    if (!canVerifyCode(code, busy)) return;
    setBusy(true);
    const verified = await session.verifyCode(email, code);
    setBusy(false);
    if (!verified) field.current?.focus();
  };

  return (
    <section class="orvel-section signin-view">
      <h2 class="orvel-heading">Sign in</h2>
      {step === "email" ? (
        <>
          <p class="auth-hint">Enter your email and we'll send a 6-digit code.</p>
          <input
            ref={field}
            key="email"
            class="orvel-input"
            type="email"
            name="email"
            aria-label="Email address"
            placeholder="you@example.com"
            autocomplete="email"
            autoCorrect="off"
            autoCapitalize="off"
            spellcheck={false}
            value={email}
            onInput={(e) => setEmail(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void send();
            }}
          />
          <button type="button" class="orvel-btn orvel-btn-primary" disabled={!canSendCode(email, busy)} onClick={() => void send()}>
            {busy ? "Sending…" : "Send code"}
          </button>
        </>
      ) : (
        <>
          <p class="auth-hint">{"Enter the 6-digit code we sent to " + email + "."}</p>
          <input
            ref={field}
            key="code"
            class="orvel-input"
            type="text"
            name="code"
            aria-label="6-digit code"
            inputMode="numeric"
            placeholder="123456"
            autocomplete="one-time-code"
            autoCorrect="off"
            autoCapitalize="off"
            spellcheck={false}
            value={code}
            onInput={(e) => {
              // Only the digits count: a code pasted with spaces, dashes or in full width is the same code.
              const digits = codeDigits(e.currentTarget.value);
              if (e.currentTarget.value !== digits) e.currentTarget.value = digits;
              setCode(digits);
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter") void verify();
            }}
          />
          <div class="auth-row">
            <button
              type="button"
              class="orvel-btn orvel-btn-secondary"
              onClick={() => {
                setCode("");
                session.clearError();
                setStep("email");
              }}
            >
              Use a different email
            </button>
            <button type="button" class="orvel-btn orvel-btn-primary" disabled={!canVerifyCode(code, busy)} onClick={() => void verify()}>
              {busy ? "Verifying…" : "Verify"}
            </button>
          </div>
        </>
      )}
      {lastError ? (
        <p class="auth-error" role="alert">
          {lastError}
        </p>
      ) : null}
      {onOwnServer ? (
        <button type="button" class="quiet-link signin-own-server" onClick={onOwnServer}>
          Stream to your own WHIP server instead
        </button>
      ) : null}
    </section>
  );
}
