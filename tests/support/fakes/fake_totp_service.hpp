/*
 * Lets tests script TOTP outcomes with a map from code to step and a byte counter that persists
 * across calls. verify_step, generate_secret and provisioning_uri each lock the inherited `mu_`.
 * They then consult take_failure before anything else, so an armed failure wins over a bad secret
 * or an unknown code. verify only wraps verify_step, which locks, checks for a failure, checks the
 * secret and looks the code up, in that order.
 */
#pragma once

// A TOTP service whose codes are set by the test: accept(code, step) makes `code` valid for any
// secret of 16 bytes or more, matching `step`. Secrets are 20 bytes counting up from 1 on each
// call. fail_next() makes the next call fail once.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "application/ports/totp_service.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeTotpService final : public app::TotpService, public FailableFake<app::TotpError> {
 public:
  void accept(std::string code, std::uint64_t step) {
    std::lock_guard lock(mu_);
    // A code accepted twice keeps only the latest step.
    codes_.insert_or_assign(std::move(code), step);
  }

  // app::TotpService
  SecretResult generate_secret() const override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    app::SecretBytes secret(20);
    // counter_ is one byte, so it wraps: twelve secrets use bytes 1 to 240, and the thirteenth
    // runs 241 to 255, then 0 to 4.
    for (auto& b : secret.bytes()) b = ++counter_;
    return secret;
  }
  VerifyResult verify(std::span<const std::uint8_t> secret, std::string_view code) const override {
    // Takes no lock of its own, since verify_step locks `mu_`; a known code gives true, an unknown
    // one false, and failures or refused secrets pass through as errors.
    auto step = verify_step(secret, code);
    if (!step) return std::unexpected(std::move(step.error()));
    return step->has_value();
  }
  StepResult verify_step(std::span<const std::uint8_t> secret,
                         std::string_view code) const override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    if (auto refused = check_secret(secret)) return std::unexpected(std::move(*refused));
    auto it = codes_.find(std::string(code));
    if (it == codes_.end()) return std::nullopt;
    return it->second;
  }
  UriResult provisioning_uri(std::span<const std::uint8_t> secret, std::string_view account,
                             std::string_view issuer) const override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    if (auto refused = check_secret(secret)) return std::unexpected(std::move(*refused));
    // The secret is only checked, never put into the URI.
    return app::SecretBytes::copy_of("otpauth://totp/" + std::string(issuer) + ":" +
                                     std::string(account));
  }

 private:
  static std::optional<app::TotpError> check_secret(std::span<const std::uint8_t> secret) {
    if (secret.empty()) return app::TotpError::invalid_secret("secret vacío");
    // A 15-byte secret lands here as an adapter error; an empty one is reported as invalid
    // instead.
    if (secret.size() < 16) return app::TotpError::adapter("TOTP::new: fake secret too short");
    return std::nullopt;
  }

  std::map<std::string, std::uint64_t> codes_;
  mutable std::uint8_t counter_ = 0;
};

}  // namespace kestro::testing_support
