#pragma once

// Sealing of the TOTP secrets of MFA enrolments. Synchronous: in-memory work.
// LocalEnvelopeCipher in production.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "application/ports/envelope_cipher_error.hpp"
#include "application/ports/secret_bytes.hpp"

namespace kestro::app {

// The one purpose the cipher accepts; `user_mfa.secret_purpose` holds the same text.
inline constexpr std::string_view kMfaSecretsPurpose = "mfa_secrets";

class EnvelopeCipher {
 public:
  using SealResult = std::expected<std::vector<std::uint8_t>, EnvelopeCipherError>;
  using OpenResult = std::expected<SecretBytes, EnvelopeCipherError>;

  virtual ~EnvelopeCipher() = default;

  // The envelope of `plaintext`; UnknownPurpose unless `purpose` is exactly kMfaSecretsPurpose,
  // Cipher when the random source or the cipher fails. Every call draws a fresh nonce.
  [[nodiscard]] virtual SealResult seal(std::string_view purpose, SecretBytes plaintext) const = 0;
  // The plaintext; UnknownPurpose as for seal, Malformed for a short envelope or an unknown format
  // byte, NotAuthenticated when the envelope was altered or sealed under another key.
  [[nodiscard]] virtual OpenResult open(std::string_view purpose,
                                        std::vector<std::uint8_t> envelope) const = 0;
};

}  // namespace kestro::app
