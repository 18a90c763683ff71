#pragma once
// Signature files of the release-signing tool: the public-key file and the detached signature
// file, and their verification with libsodium.
//
// Public key file:  "untrusted comment: ...\n" base64("Ed" | key id[8] | Ed25519 key[32])
// Signature file:   "untrusted comment: ...\n" base64(alg[2] | key id[8] | signature[64]) "\n"
//                   "trusted comment: <text>\n" base64(global signature[64]) "\n"
// alg "ED" signs the BLAKE2b-512 of the file, "Ed" the file's bytes. The global signature covers
// the signature and the trusted comment, so the comment cannot be changed either.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace updates::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Each throws OvError with the reason the text is not such a file.
PublicKey parse_public_key_file(std::string_view text);
// The configured form: the base64 text of the whole public-key file.
PublicKey parse_public_key_base64(std::string_view text);
Signature parse_signature(std::string_view text);

// Throws OvError naming the check that failed: the key id, the signature over the data, or the
// global signature over the signature and the trusted comment.
void verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

}  // namespace updates::minisign
