// minisign public keys and signatures, and the check of a file against them (libsodium).
//
// Both travel as base64 texts of the files minisign writes:
//   public key  "untrusted comment: …\n" + base64("Ed" ‖ key id (8) ‖ Ed25519 key (32)) + "\n"
//   signature   "untrusted comment: …\n" + base64(algorithm ‖ key id (8) ‖ signature (64)) + "\n"
//               "trusted comment: …\n" + base64(global signature (64)) + "\n"
// The algorithm "Ed" signs the file itself, "ED" its BLAKE2b-512 hash (minisign's default since
// 0.10). The global signature covers the signature and the trusted comment, so neither can be
// swapped without the key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvel::updater {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    KeyId key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;  // without the "trusted comment: " prefix
    std::array<uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string key_id_text(const KeyId& id);

Result<PublicKey> parse_public_key(std::string_view base64_text);
Result<Signature> parse_signature(std::string_view base64_text);

// Checks the key id and the global signature over signature and trusted comment: the comment is
// then the key holder's word. Needs nothing of the file, so a check can read the comment before
// anything is downloaded. Errors: "signed with another key (key id …, expected …)", "the trusted
// comment does not match its signature".
Status verify_trusted_comment(const Signature& signature, const PublicKey& key);

// Checks, in this order: the key id, the signature over the file's content, the global signature
// over signature and trusted comment. Reads the file in pieces; legacy signatures need it whole
// in memory and are refused above `max_legacy_bytes`.
Status verify_file(const std::filesystem::path& file, const Signature& signature, const PublicKey& key,
                   uint64_t max_legacy_bytes = 512ull * 1024 * 1024);

}  // namespace orvel::updater
