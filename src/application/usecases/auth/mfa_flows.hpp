#pragma once

// TOTP enrolment and its verification, backup-code regeneration, the MFA challenge that
// completes a login, and the administrative MFA reset. The TOTP secret exists in clear only
// while it is sealed or checked; backup codes are stored as Argon2id hashes of the secret hasher.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/secret_bytes.hpp"
#include "application/usecases/auth/auth_common.hpp"
#include "domain/ids.hpp"
#include "domain/role.hpp"
#include "domain/time.hpp"

namespace kestro::app {

inline constexpr std::string_view kTotpIssuerLabel = "Kestro AI";
inline constexpr std::size_t kBackupCodeCount = 10;
inline constexpr std::size_t kBackupCodeLength = 8;
inline constexpr std::string_view kBackupCodeAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
// The retry-after of a lock met on the verify route, whatever is left of it.
inline constexpr std::uint32_t kVerifyLockedRetrySecs = 900;
// Five wrong challenge codes in a row lock the enrolment for 15 minutes.
inline constexpr std::uint32_t kChallengeLockThreshold = 5;
inline constexpr std::chrono::seconds kChallengeLockDuration{900};

struct MfaFlowError {
  enum class Kind : std::uint8_t {
    AlreadyEnrolled,
    NotEnrolled,
    AlreadyVerified,
    InvalidCode,
    Locked,
    SessionInvalid,
    NotFound,
    RoleDenied,
    SelfReset,
    RateLimited,
    Backend,
  };
  Kind kind = Kind::Backend;
  std::uint32_t retry_after_secs = 0;       // RateLimited; Locked on the verify route
  std::optional<domain::Timestamp> locked_until{};  // Locked on the challenge route
  std::string backend_text{};

  static MfaFlowError of(Kind kind) { return {kind, 0, std::nullopt, {}}; }
  static MfaFlowError backend(std::string text) {
    return {Kind::Backend, 0, std::nullopt, std::move(text)};
  }
  static MfaFlowError rate_limited(std::uint32_t secs) {
    return {Kind::RateLimited, secs, std::nullopt, {}};
  }
};

// The console user a flow acts for.
struct MfaActor {
  domain::UserId user_id;
  domain::OrgId organization_id;
  std::string email;
  domain::Role role = domain::Role::Viewer;
  std::optional<std::string> request_id{};
};

struct NewMfaEnrollment {
  SecretBytes provisioning_uri;
  std::vector<SecretBytes> backup_codes;
};

// `count` codes of `length` characters of kBackupCodeAlphabet, each character from the low five
// bits of one random byte. The error text is the random source's failure.
std::expected<std::vector<SecretBytes>, std::string> generate_backup_codes(std::size_t count,
                                                                           std::size_t length);
// One PHC string per code, in order; the first failure ends it.
Awaitable<std::expected<std::vector<std::string>, PasswordHasherError>> hash_backup_codes(
    const AuthPorts& ports, const std::vector<SecretBytes>& codes);

Awaitable<std::expected<NewMfaEnrollment, MfaFlowError>> enroll_mfa(const AuthPorts& ports,
                                                                  MfaActor actor);
// `code` as received: untrimmed. A right code marks the enrolment verified and ends every
// session of the user, this request's included.
Awaitable<std::expected<void, MfaFlowError>> verify_mfa(const AuthPorts& ports, MfaActor actor,
                                                        std::string code);
Awaitable<std::expected<std::vector<SecretBytes>, MfaFlowError>> regenerate_backup_codes(
    const AuthPorts& ports, MfaActor actor);

struct MfaChallengeInput {
  std::string challenge_token;
  SecretBytes code;
  std::optional<std::string> user_agent;
  std::optional<std::string> request_id;
};

// The challenge is taken first, so each token serves one attempt whatever follows.
Awaitable<std::expected<LoginSession, MfaFlowError>> mfa_challenge(const AuthPorts& ports,
                                                                   MfaChallengeInput input);

// Removes the target's enrolment and ends its sessions. The actor may not name itself
// (SelfReset) nor a member ranked above it (RoleDenied); another organization's user is NotFound.
Awaitable<std::expected<void, MfaFlowError>> admin_reset_mfa(const AuthPorts& ports,
                                                             MfaActor actor,
                                                             domain::UserId target);

}  // namespace kestro::app
