// Text from outside (an endpoint's error body, say) on its way to the user, the log or a terminal,
// when it may echo one of our secrets back: a publishing credential in the WHIP address, a bearer
// token. Repeating a secret whole is not the only leak: a prefix, a piece, or the same letters in
// another case give it away as well, so every piece of kMinSecretPiece or more characters that
// also occurs in a secret is hidden, compared without regard to ASCII case. Shorter runs stay:
// they cannot tell a secret apart from ordinary words, and a secret shorter than that cannot be
// recognised at all.
//
//   without_secret_pieces("no stream sk_live_ABCDEF123 here", {"/live/sk_live_abcdef123"})
//       == "no stream … here"
//
// Pure function; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

inline constexpr size_t kMinSecretPiece = 8;

// `text` with every run of characters whose every kMinSecretPiece-byte window occurs in one of
// `secrets` (ASCII case ignored) replaced by one "…". A hidden run is widened to whole UTF-8
// characters, so valid UTF-8 stays valid. Secrets shorter than kMinSecretPiece are ignored.
std::string without_secret_pieces(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace orvel
