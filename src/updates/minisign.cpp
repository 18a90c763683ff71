/*
 * Reads public-key and signature files and checks Ed25519 signatures with libsodium. Both file
 * parsers cut the text with lines_of() and require an exact line count, then let decode() enforce
 * the byte length, so the fixed offsets used afterwards stay in range. verify() takes the parsed
 * values and needs two signatures to hold: one for the data, one over the first signature plus the
 * trusted comment. It returns nothing; a failed check is an exception.
 */
#include "updates/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "error/ov_error.hpp"
#include "net/base64.hpp"

namespace updates::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

[[noreturn]] void fail(std::string text) { throw OvError::other("signature: " + std::move(text)); }

void init_sodium() {
  // sodium_init returns 1 when it has already run, so calling this before each verification is
  // fine; only a negative result is a failure.
  if (::sodium_init() < 0) fail("the crypto library cannot start");
}

// Splits on "\n" (a trailing "\r" dropped); the lines the formats need, no more.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. "a\r\nb\n\n" gives "a" and "b": blank
  // lines at the end are dropped, those in between are kept.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::vector<std::uint8_t> decode(std::string_view line, std::size_t size, const char* what) {
  auto bytes = net::base64_decode(line);
  if (!bytes || bytes->size() != size) fail(std::string("malformed ") + what);
  return *bytes;
}

}  // namespace

PublicKey parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) fail("malformed public key");
  // 42 = 2 algorithm bytes + 8 of key id + 32 of key, hence the offsets 2 and 10 below.
  auto bytes = decode(lines[1], 42, "public key");
  if (bytes[0] != 'E' || bytes[1] != 'd') fail("unsupported public key algorithm");
  PublicKey key;
  std::copy_n(bytes.begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes.begin() + 10, 32, key.key.begin());
  return key;
}

PublicKey parse_public_key_base64(std::string_view text) {
  auto file = net::base64_decode(text);
  if (!file) fail("malformed public key");
  return parse_public_key_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Signature parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    fail("malformed signature file");
  }
  auto bytes = decode(lines[1], 74, "signature");
  Signature s;
  if (bytes[0] == 'E' && bytes[1] == 'D') {
    s.prehashed = true;
  } else if (!(bytes[0] == 'E' && bytes[1] == 'd')) {
    fail("unsupported signature algorithm");
  }
  std::copy_n(bytes.begin() + 2, 8, s.key_id.begin());
  std::copy_n(bytes.begin() + 10, 64, s.signature.begin());
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode(lines[3], 64, "global signature");
  std::copy(global.begin(), global.end(), s.global_signature.begin());
  return s;
}

void verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  init_sodium();
  // Ids are compared first so that a wrong key gets its own message.
  if (key.key_id != sig.key_id) fail("made with another key");
  bool ok = false;
  if (sig.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    ::crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    ok = ::crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) == 0;
  } else {
    ok = ::crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data()) == 0;
  }
  if (!ok) fail("the package does not match its signature");
  // Rebuilds the signed message: the 64 signature bytes followed directly by the comment without
  // its prefix. For the comment "v2" that makes 66 bytes.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (::crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    fail("the trusted comment does not match its signature");
  }
}

}  // namespace updates::minisign
