// The sign-in view's rules: when it may send the address or the code, and what of a typed or
// pasted code is the code.

export function canSendCode(email: string, busy: boolean): boolean {
  return !busy && email.includes("@") && email.includes(".");
}

/** Codes are at least six digits; there is no upper limit. */
export function canVerifyCode(code: string, busy: boolean): boolean {
  return !busy && code.length >= 6;
}

const FULL_WIDTH_ZERO = 0xff10;

/** The digits of what was typed or pasted into the code field, in order, full-width digits
 *  (U+FF10–U+FF19, as East Asian input methods type them) as ASCII: " 786716 ", "767 306",
 *  "709-099" and "７０９０９９" all give six digits. */
export function codeDigits(typed: string): string {
  let out = "";
  for (const ch of typed) {
    const c = ch.codePointAt(0)!;
    if (c >= 0x30 && c <= 0x39) out += ch;
    else if (c >= FULL_WIDTH_ZERO && c <= FULL_WIDTH_ZERO + 9) out += String.fromCharCode(0x30 + c - FULL_WIDTH_ZERO);
  }
  return out;
}
