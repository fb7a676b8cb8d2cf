#pragma once

// TOTP of RFC 6238 over HMAC-SHA1: 6 digits, 30-second steps, the current step and one on each side
// accepted. Holds only the issuer and the clock; any number of threads may call it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "application/ports/clock.hpp"
#include "application/ports/totp_service.hpp"

namespace kestro::infra {

// The issuer start-up gives the adapter, and the label authenticator apps show.
inline constexpr std::string_view kTotpIssuer = "Kestro AI";

class TotpAdapter final : public app::TotpService {
 public:
  TotpAdapter(std::string issuer, std::shared_ptr<const app::Clock> clock);

  // app::TotpService
  SecretResult generate_secret() const override;
  VerifyResult verify(std::span<const std::uint8_t> secret, std::string_view code) const override;
  StepResult verify_step(std::span<const std::uint8_t> secret,
                         std::string_view code) const override;
  UriResult provisioning_uri(std::span<const std::uint8_t> secret, std::string_view account,
                             std::string_view issuer) const override;

 private:
  std::string issuer_;
  std::shared_ptr<const app::Clock> clock_;
};

// The 6-digit code of `counter` (RFC 4226: HMAC-SHA1 over the 8-byte big-endian counter, dynamic
// truncation, modulo 10^6, zero-padded); empty if OpenSSL fails.
std::string hotp_code(std::span<const std::uint8_t> secret, std::uint64_t counter);

// RFC 4648 base32, upper case, without '=' padding.
std::string base32_encode(std::span<const std::uint8_t> bytes);

// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace kestro::infra
