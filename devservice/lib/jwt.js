// Access tokens: HS256 JSON Web Tokens signed with the stand-in's secret, with the claims the
// hosted authentication puts in them. The anonymous key is recognised as itself.
import { SignJWT, jwtVerify, errors as joseErrors } from "jose";

export class TokenError extends Error {
  constructor(message, { expired = false } = {}) {
    super(message);
    this.expired = expired;
  }
}

export function makeTokens({ secret, anonKey, issuer, lifetimeSeconds }) {
  async function issueAccessToken(user, sessionId) {
    const now = Math.floor(Date.now() / 1000);
    const exp = now + Math.max(1, Math.round(lifetimeSeconds));
    const token = await new SignJWT({
      aud: "authenticated",
      email: user.email,
      phone: "",
      app_metadata: { provider: "email", providers: ["email"] },
      user_metadata: { email: user.email, email_verified: true, phone_verified: false, sub: user.id },
      role: "authenticated",
      aal: "aal1",
      amr: [{ method: "otp", timestamp: now }],
      session_id: sessionId,
      is_anonymous: false,
    })
      .setProtectedHeader({ alg: "HS256", typ: "JWT" })
      .setIssuer(issuer)
      .setSubject(user.id)
      .setIssuedAt(now)
      .setExpirationTime(exp)
      .sign(secret);
    return { token, expiresAt: exp, expiresIn: exp - now };
  }

  // Verifies a bearer token. Resolves with its claims ({ role: "anon" } for the anonymous key);
  // rejects with a TokenError that says why.
  async function verify(token) {
    if (typeof token !== "string" || token === "") throw new TokenError("missing token");
    if (token === anonKey) return { role: "anon" };
    try {
      // The issuer names the address the token was issued at, which may change between runs (a
      // restart on another port): the signature is what counts.
      const { payload } = await jwtVerify(token, secret, { algorithms: ["HS256"] });
      if (typeof payload.sub !== "string" || typeof payload.exp !== "number") throw new TokenError("token lacks sub or exp");
      return payload;
    } catch (e) {
      if (e instanceof TokenError) throw e;
      if (e instanceof joseErrors.JWTExpired) throw new TokenError("token has expired", { expired: true });
      throw new TokenError("invalid token");
    }
  }

  return { issueAccessToken, verify };
}
