#pragma once

// TOTP secrets, provisioning URIs and code checks for console MFA (SHA1, 6 digits, 30-second steps,
// one step of skew). Synchronous. TotpAdapter in production.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "application/ports/secret_bytes.hpp"
#include "application/ports/totp_error.hpp"

namespace kestro::app {

class TotpService {
 public:
  using SecretResult = std::expected<SecretBytes, TotpError>;
  using VerifyResult = std::expected<bool, TotpError>;
  using StepResult = std::expected<std::optional<std::uint64_t>, TotpError>;
  using UriResult = std::expected<SecretBytes, TotpError>;

  virtual ~TotpService() = default;

  // 20 fresh random bytes. Adapter when the random source fails.
  [[nodiscard]] virtual SecretResult generate_secret() const = 0;

  // Whether `code` (exactly six ASCII digits, untrimmed) is the code of the current step or of the
  // step before or after. A malformed code is false. InvalidSecret for an empty secret, Adapter for
  // a secret under 16 bytes or a clock before 1970.
  [[nodiscard]] virtual VerifyResult verify(std::span<const std::uint8_t> secret,
                                            std::string_view code) const = 0;

  // As verify, but gives the step (seconds since 1970 / 30) whose code matched, nullopt for no
  // match. Callers that must refuse a replayed code claim this step before accepting.
  [[nodiscard]] virtual StepResult verify_step(std::span<const std::uint8_t> secret,
                                               std::string_view code) const = 0;

  // "otpauth://totp/<issuer>:<account>?secret=<base32>&issuer=<issuer>", issuer and account
  // percent-encoded. It carries the secret, hence SecretBytes. InvalidSecret for an empty secret;
  // Adapter for a secret under 16 bytes or an issuer or account containing ':'.
  [[nodiscard]] virtual UriResult provisioning_uri(std::span<const std::uint8_t> secret,
                                                   std::string_view account,
                                                   std::string_view issuer) const = 0;
};

}  // namespace kestro::app
