/*
 * Decodes minisign public keys and signatures and verifies files and trusted comments with
 * libsodium. Parsing has two layers: the outer base64 yields the text of a minisign file, and the
 * base64 lines within it yield the binary fields. Parsing checks form only, so a Signature proves
 * nothing until verify_file or verify_trusted_comment has accepted it. Both of these start with
 * the key id check, which also starts libsodium, and end with the global signature.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace orvel::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// minisign's own bound on comments; keeps a hostile signature text small.
constexpr size_t kMaxCommentBytes = 1024;
// Bounds the decoded text of a key or signature file; the base64 around it may be about a third
// longer.
constexpr size_t kMaxSignatureText = 4096;

bool sodium_ready() {
    // The static runs sodium_init once, even with several threads calling. A negative result is a
    // failure; 1 merely means the library was already started.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

Result<std::vector<uint8_t>> decode_base64(std::string_view text, size_t max_bytes) {
    // Room for three bytes per four characters, plus one partial group: 56 characters of a key
    // line get 45 bytes for the 42 they hold.
    std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
    size_t len = 0;
    // Given an end pointer, libsodium accepts trailing text it could not decode and reports where
    // it stopped. Comparing that position with the end of the text is what refuses such a
    // remainder.
    const char* end = nullptr;
    // Line breaks and spaces around the text (as files and manifests carry them) are skipped.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return Error("not valid base64");
    }
    if (len > max_bytes) return Error("longer than " + std::to_string(max_bytes) + " bytes");
    out.resize(len);
    return out;
}

// The text split into lines; a final line break is optional, a Windows one tolerated.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // A break at the very end adds no line, but a blank line before it counts: "a\r\nb\n" gives
    // two lines, "a\n\n" gives "a" and an empty one.
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Reads exactly N bytes from the pointer, so callers check the decoded length first.
template <size_t N>
void copy_into(std::array<uint8_t, N>& out, const uint8_t* from) {
    std::memcpy(out.data(), from, N);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    // minisign stores the id little-endian and prints it as one 64-bit number.
    std::string out;
    char buf[3];
    // Runs from the last byte to the first: an id stored as 01 02 03 04 05 06 07 08 prints as
    // 0807060504030201. The test before the decrement keeps the unsigned index from wrapping below
    // zero.
    for (size_t i = id.size(); i-- > 0;) {
        std::snprintf(buf, sizeof buf, "%02X", id[i]);
        out += buf;
    }
    return out;
}

Result<PublicKey> parse_public_key(std::string_view base64_text) {
    auto malformed = [](std::string why) { return Error("malformed public key", Error(std::move(why))); };
    auto file = decode_base64(base64_text, kMaxSignatureText);
    if (!file) return malformed(file.error().message());
    const std::string text(file->begin(), file->end());
    const auto lines = lines_of(text);
    if (lines.size() != 2 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix) {
        return malformed("expected an untrusted comment line and a key line");
    }
    auto key = decode_base64(lines[1], 64);
    if (!key) return malformed("key line: " + key.error().message());
    // Two bytes of algorithm, 8 of key id and 32 of key make 42; the copies at offsets 2 and 10
    // rely on this exact length.
    if (key->size() != 42) return malformed("key line: wrong length");
    if ((*key)[0] != 'E' || (*key)[1] != 'd') return malformed("not an Ed25519 key");
    PublicKey pk;
    copy_into(pk.key_id, key->data() + 2);
    copy_into(pk.key, key->data() + 10);
    return pk;
}

Result<Signature> parse_signature(std::string_view base64_text) {
    auto malformed = [](std::string why) { return Error("malformed signature", Error(std::move(why))); };
    auto file = decode_base64(base64_text, kMaxSignatureText);
    if (!file) return malformed(file.error().message());
    const std::string text(file->begin(), file->end());
    const auto lines = lines_of(text);
    if (lines.size() != 4) return malformed("expected four lines");
    if (lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix) {
        return malformed("the first line is not an untrusted comment");
    }
    auto sig = decode_base64(lines[1], 128);
    if (!sig) return malformed("signature line: " + sig.error().message());
    // Here 2 + 8 + 64 bytes make 74, with the signature again starting at offset 10.
    if (sig->size() != 74) return malformed("signature line: wrong length");
    Signature s;
    // Only the case of the second letter differs, and it decides whether verify_file checks the
    // file's bytes or their hash.
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
        s.prehashed = false;
    } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
        s.prehashed = true;
    } else {
        return malformed("unknown signature algorithm");
    }
    copy_into(s.key_id, sig->data() + 2);
    copy_into(s.signature, sig->data() + 10);

    if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
        return malformed("the third line is not a trusted comment");
    }
    // The prefix is not among the signed bytes, so it must be cut off exactly, and the rest kept
    // unchanged, for the global signature to match.
    s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    if (s.trusted_comment.size() > kMaxCommentBytes) return malformed("trusted comment too long");
    auto global = decode_base64(lines[3], 128);
    if (!global) return malformed("global signature: " + global.error().message());
    if (global->size() != 64) return malformed("global signature: wrong length");
    copy_into(s.global_signature, global->data());
    return s;
}

namespace {

// The key id is a label, not a proof: a match only means the right key is being tried. The check
// gives a wrong key a clear message before any signature is verified.
Status check_key_id(const Signature& signature, const PublicKey& key) {
    if (!sodium_ready()) return Error("the signature library failed to start");
    if (signature.key_id != key.key_id) {
        return Error("signed with another key (key id " + key_id_text(signature.key_id) + ", expected " +
                     key_id_text(key.key_id) + ")");
    }
    return {};
}

// The global signature covers the signature and the trusted comment together.
Status verify_global_signature(const Signature& signature, const PublicKey& key) {
    // The signed message is the 64 signature bytes followed directly by the comment, with no
    // separator or line break: a comment of 20 bytes makes a message of 84.
    std::vector<uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0) {
        return Error("the trusted comment does not match its signature");
    }
    return {};
}

}  // namespace

Status verify_file(const std::filesystem::path& file, const Signature& signature, const PublicKey& key,
                   uint64_t max_legacy_bytes) {
    if (auto same_key = check_key_id(signature, key); !same_key) return same_key;
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error("cannot read the downloaded file");

    bool valid = false;
    if (signature.prehashed) {
        crypto_generichash_state state;
        // No key and the maximum length of 64 bytes select plain BLAKE2b-512, the hash a prehashed
        // signature covers.
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<char> buf(1 << 16);
        // The last read usually comes up short and ends the loop, yet its bytes still count: a
        // file of 100000 bytes arrives as 65536 and then 34464.
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            const auto got = in.gcount();
            if (got > 0) {
                crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(buf.data()),
                                          static_cast<unsigned long long>(got));
            }
        }
        // Reaching the end sets the stream's fail state as well, so only bad() tells a real read
        // error from a normal finish.
        if (in.bad()) return Error("cannot read the downloaded file");
        uint8_t hash[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state, hash, sizeof hash);
        valid = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data()) == 0;
    } else {
        std::error_code ec;
        // The size is checked before the buffer is allocated, so an oversized file costs no
        // memory.
        const auto size = std::filesystem::file_size(file, ec);
        if (ec) return Error("cannot read the downloaded file");
        if (size > max_legacy_bytes) return Error("too large for a legacy (not prehashed) signature");
        std::vector<uint8_t> content(size);
        in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(size));
        // A file that became shorter after its size was taken is an error, not a check over partly
        // unfilled memory.
        if (static_cast<uint64_t>(in.gcount()) != size) return Error("cannot read the downloaded file");
        valid = crypto_sign_verify_detached(signature.signature.data(), content.data(), content.size(),
                                            key.key.data()) == 0;
    }
    if (!valid) return Error("the signature does not match the file");
    // Success therefore covers the trusted comment too, not just the file's content.
    return verify_global_signature(signature, key);
}

// Says nothing about the file itself; a download must still pass verify_file with the same
// Signature.
Status verify_trusted_comment(const Signature& signature, const PublicKey& key) {
    if (auto same_key = check_key_id(signature, key); !same_key) return same_key;
    return verify_global_signature(signature, key);
}

}  // namespace orvel::updater
