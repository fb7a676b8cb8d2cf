#pragma once

// A user's TOTP enrolment and the lock that failed codes put on it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::domain {

struct UserMfa {
  MfaId id;
  OrgId organization_id;
  UserId user_id;
  MfaMethod method = MfaMethod::Totp;
  std::vector<std::uint8_t> secret_envelope{};  // the TOTP secret, sealed by the MFA cipher
  std::optional<Timestamp> verified_at{};       // set once the first code was verified
  std::vector<std::string> backup_codes_hashed{};
  std::uint32_t backup_codes_remaining = 0;
  std::uint32_t failed_attempts = 0;
  std::optional<Timestamp> locked_until{};

  friend bool operator==(const UserMfa&, const UserMfa&) = default;
};

struct MfaEnrollment {
  // True exactly when `locked_until` is set and `now` is strictly before it.
  static bool is_locked(const UserMfa& mfa, Timestamp now) {
    return mfa.locked_until.has_value() && now < *mfa.locked_until;
  }
};

}  // namespace kestro::domain
