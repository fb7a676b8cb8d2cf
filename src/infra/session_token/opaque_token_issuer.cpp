/*
 * Issues opaque session tokens and computes the digest they are looked up by. Each issue draws 32
 * bytes from getrandom and encodes them as unpadded base64url after the kind prefix. It returns
 * the token with the hex BLAKE3 of the raw bytes. hash strips the prefix and decodes the body to
 * reach the same digest from a presented token. Raw bytes and token live in SecretBytes, and the
 * encoded string is cleansed before it is freed. No state is kept between calls.
 */
#include "infra/session_token/opaque_token_issuer.hpp"

#include <sys/random.h>

#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "application/ports/secret_bytes.hpp"
#include "common/base64.hpp"
#include "domain/blake3.hpp"

namespace kestro::infra {

namespace opaque_token_issuer_local {
namespace {

constexpr std::size_t kTokenBytes = 32;
// Length of each token prefix; hash skips exactly this many characters once a known prefix is
// found.
constexpr std::size_t kPrefixLen = 10;

// Issuing has no error result: without entropy no token may be made, so the process stops.
[[noreturn]] void entropy_failed(int error) {
  // Writes straight to stderr, because the process aborts on the next line.
  std::fprintf(stderr, "OsRng falló al emitir entropía para token: %s\n", std::strerror(error));
  std::abort();
}

// getrandom(2) may return fewer bytes than asked, or be interrupted by a signal: keep reading.
void fill_from_os(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Flag 0 reads the urandom source, blocking only until the pool is first initialised.
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      entropy_failed(errno);
    }
    // After a short read the loop asks only for the remaining bytes.
    filled += static_cast<std::size_t>(n);
  }
}

std::string hex_digest(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = domain::blake3(bytes);
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    // High nibble first, so each byte becomes two lowercase characters: 0x3f gives "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

app::IssuedToken issue(std::string_view prefix) {
  app::SecretBytes raw(kTokenBytes);
  fill_from_os(raw.bytes());
  std::string body = common::base64_encode(raw.bytes(), common::Base64Variant::UrlSafeUnpadded);
  // Built directly in SecretBytes, so the whole token sits only in memory that is wiped.
  app::SecretBytes token(prefix.size() + body.size());
  std::memcpy(token.bytes().data(), prefix.data(), prefix.size());
  std::memcpy(token.bytes().data() + prefix.size(), body.data(), body.size());
  // The body is the token itself; don't leave it behind in freed memory.
  OPENSSL_cleanse(body.data(), body.size());
  // The digest is taken over the raw bytes, not the text, because that is what hash recomputes.
  return {std::move(token), hex_digest(raw.bytes())};
}

bool has_token_prefix(std::string_view text) {
  // At least kPrefixLen characters, so substr(kPrefixLen) in hash stays in range.
  return text.size() > 9 &&
         (text.starts_with(app::kAccessTokenPrefix) || text.starts_with(app::kRefreshTokenPrefix) ||
          text.starts_with(app::kChallengeTokenPrefix));
}

}  // namespace
}  // namespace opaque_token_issuer_local

app::IssuedToken OpaqueTokenIssuer::issue_access() const {
  return opaque_token_issuer_local::issue(app::kAccessTokenPrefix);
}
app::IssuedToken OpaqueTokenIssuer::issue_refresh() const {
  return opaque_token_issuer_local::issue(app::kRefreshTokenPrefix);
}
app::IssuedToken OpaqueTokenIssuer::issue_challenge() const {
  return opaque_token_issuer_local::issue(app::kChallengeTokenPrefix);
}

std::string OpaqueTokenIssuer::hash(std::string_view token) const {
  // Text without a known prefix is decoded whole.
  const std::string_view body = opaque_token_issuer_local::has_token_prefix(token)
                                    ? token.substr(opaque_token_issuer_local::kPrefixLen)
                                    : token;
  auto raw = common::base64_decode(body, common::Base64Variant::UrlSafeUnpadded);
  if (raw) {
    // Only a 32-byte decode counts as an issued token body; any other length falls through to
    // hashing the text.
    std::string digest = raw->size() == opaque_token_issuer_local::kTokenBytes
                             ? opaque_token_issuer_local::hex_digest(*raw)
                             : std::string();
    // The decoded bytes are the raw secret and are wiped whether or not their length matched.
    OPENSSL_cleanse(raw->data(), raw->size());
    if (!digest.empty()) return digest;
  }
  // Not an issued token: its digest matches no stored session, so the lookup finds nothing.
  return opaque_token_issuer_local::hex_digest(
      {reinterpret_cast<const std::uint8_t*>(token.data()), token.size()});
}

}  // namespace kestro::infra
