// Build-time settings. The build passes them in from the CMake cache (ORVEL_SERVICE_URL,
// ORVEL_SERVICE_ANON_KEY, ORVEL_TERMS_URL); nothing here is read from a file at run time.
declare const __ORVEL_SERVICE_URL__: string;
declare const __ORVEL_SERVICE_ANON_KEY__: string;
declare const __ORVEL_TERMS_URL__: string;

/** Base address of the hosted service: authentication, realtime and the API lie under it. */
export const SERVICE_URL: string = __ORVEL_SERVICE_URL__.replace(/\/+$/, "");
/** The service's public anonymous key (not a secret: every client of the service carries it). */
export const SERVICE_ANON_KEY: string = __ORVEL_SERVICE_ANON_KEY__;
/** The maker's terms-of-service page. */
export const TERMS_URL: string = __ORVEL_TERMS_URL__;
