// Which browser origins may call the stand-in: the program's page ("orvel://app"), the
// stand-in's own pages, and origins given with --allow-origin. Requests without an Origin header
// (the program's own HTTP client, command-line tools) are not browser requests and pass.

export const APP_ORIGIN = "orvel://app";

const ALLOWED_METHODS = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
// Headers the client libraries and the pages read from answers.
const EXPOSED_HEADERS = "X-Supabase-Api-Version, Location, Link, ETag, Content-Type";

export function makeCorsPolicy({ ownOrigins, extraOrigins }) {
  const allowed = new Set([APP_ORIGIN, ...ownOrigins, ...extraOrigins]);

  function isAllowed(origin) {
    return origin === undefined || allowed.has(origin);
  }

  // Adds the CORS answer headers for an allowed browser origin.
  function headersFor(origin) {
    if (origin === undefined) return {};
    return {
      "Access-Control-Allow-Origin": origin,
      "Access-Control-Expose-Headers": EXPOSED_HEADERS,
      Vary: "Origin",
    };
  }

  // The answer to a preflight request from an allowed origin. The requested header names are
  // echoed back once they are checked to be plain header tokens.
  function preflightHeaders(origin, requestedHeaders) {
    const headers = {
      ...headersFor(origin),
      "Access-Control-Allow-Methods": ALLOWED_METHODS,
      "Access-Control-Max-Age": "600",
    };
    if (typeof requestedHeaders === "string" && /^[A-Za-z0-9!#$%&'*+.^_`|~-]+(\s*,\s*[A-Za-z0-9!#$%&'*+.^_`|~-]+)*$/.test(requestedHeaders.trim())) {
      headers["Access-Control-Allow-Headers"] = requestedHeaders.trim();
    } else {
      headers["Access-Control-Allow-Headers"] = "authorization, apikey, content-type, x-client-info, x-supabase-api-version, accept";
    }
    return headers;
  }

  return { isAllowed, headersFor, preflightHeaders, allowed };
}
