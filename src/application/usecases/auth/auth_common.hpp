#pragma once

// What the console authentication operations share: the rate-limit check of the login and MFA
// routes and its security event, the texts of backend failures, the code and subject helpers,
// the token lifetimes, and the Argon2 calls that run off the I/O threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "application/ports/async.hpp"
#include "application/ports/audit_log_repo.hpp"
#include "application/ports/envelope_cipher_error.hpp"
#include "application/ports/mfa_challenge_store_error.hpp"
#include "application/ports/password_hasher.hpp"
#include "application/ports/repository_error.hpp"
#include "application/ports/secret_bytes.hpp"
#include "application/ports/security_event_repo.hpp"
#include "application/ports/totp_error.hpp"
#include "application/usecases/auth/auth_ports.hpp"
#include "domain/ids.hpp"
#include "domain/net.hpp"
#include "domain/role.hpp"
#include "domain/time.hpp"

namespace kestro::app {

inline constexpr std::chrono::seconds kAccessLifetime{1800};
inline constexpr std::chrono::seconds kRefreshWindow{2'592'000};
inline constexpr std::uint32_t kChallengeLifetimeSecs = 300;

// The rate-limited console routes: name (in the key and the event), limit, window.
struct AuthRateLimitRule {
  std::string_view route;
  std::uint32_t limit;
  std::uint32_t window_secs;
};
inline constexpr AuthRateLimitRule kLoginEmailLimit{"auth.login", 5, 900};
// Every e-mail tried from one address (an IPv6 client under its /64) shares this window, so one
// address cannot walk through many accounts at the e-mail window's pace.
inline constexpr AuthRateLimitRule kLoginAddressLimit{"auth.login", 50, 900};
inline constexpr AuthRateLimitRule kMfaEnrollLimit{"auth.mfa.enroll", 30, 60};
inline constexpr AuthRateLimitRule kMfaVerifyLimit{"auth.mfa.verify", 30, 60};
inline constexpr AuthRateLimitRule kMfaBackupCodesLimit{"auth.mfa.backup_codes", 30, 60};
inline constexpr AuthRateLimitRule kMfaAdminResetLimit{"auth.mfa.admin_reset", 30, 60};

inline constexpr std::string_view kLoginRoute = "auth.login";

struct AuthRateLimitOutcome {
  enum class Kind : std::uint8_t { Allowed, Limited, Unavailable };
  Kind kind = Kind::Allowed;
  std::uint32_t retry_after_secs = 0;  // Limited
};

// Counts one hit under "kestro:auth:rl:{dimension}:{subject}:{route}". A limiter failure is
// logged; it refuses the login (Unavailable, after the "auth.rate_limiter.backend_down" event)
// and lets every other route through.
Awaitable<AuthRateLimitOutcome> check_auth_rate_limit(const AuthPorts& ports,
                                                      std::string_view dimension,
                                                      std::string_view subject,
                                                      AuthRateLimitRule rule);

// The "auth.rate_limited" security event (block, medium), fail-soft.
Awaitable<void> record_auth_rate_limited(const AuthPorts& ports,
                                         std::optional<domain::OrgId> organization_id,
                                         std::optional<domain::UserId> user_id,
                                         std::optional<std::string> request_id,
                                         std::string_view route, std::string_view dimension,
                                         std::uint32_t retry_after_secs);

// Fail-soft audit entry and security event through the bundle's sinks.
Awaitable<void> emit_auth_audit(const AuthPorts& ports, NewAuditLogEntry entry);
Awaitable<void> emit_auth_security_event(const AuthPorts& ports, NewSecurityEvent event);

// Texts of backend failures, for the log only.
std::string repository_error_text(const RepositoryError& error);
std::string totp_error_text(const TotpError& error);
std::string envelope_error_text(const EnvelopeCipherError& error);
std::string backup_code_hasher_error_text(const PasswordHasherError& error);
std::string password_hasher_error_text(const PasswordHasherError& error);
std::string challenge_store_error_text(const MfaChallengeStoreError& error);
// {"reason":"<reason>"}
std::string reason_details_json(std::string_view reason);

inline constexpr std::string_view kNoMembershipText = "user sin org_member";

// Exactly six bytes, each an ASCII digit.
bool is_six_digit_code(std::string_view code);

// The login window's subject for an e-mail: BLAKE3 of its Unicode lower-case form (no trimming),
// the first 32 of the 64 hex digits, so the key never holds the address itself.
std::string email_rate_limit_subject(std::string_view email);

// The address window's subject: an IPv4 address as it is, an IPv6 one as its /64 network.
std::string address_rate_limit_subject(const domain::IpAddress& address);

// The first user-agent value when every byte is visible ASCII or a tab; else absent.
std::optional<std::string> printable_user_agent(std::optional<std::string_view> header);

// Argon2 checks and hashes, on the CPU pool when the bundle has one.
Awaitable<PasswordHasher::VerifyResult> verify_secret_off_thread(const AuthPorts& ports,
                                                                 const PasswordHasher& hasher,
                                                                 std::string_view secret,
                                                                 std::string_view stored);

// The result of a login, a passed challenge or a refresh.
struct LoginSession {
  SecretBytes access_token;
  SecretBytes refresh_token;
  domain::UserId user_id;
  domain::OrgId organization_id;
  std::string email;
  domain::Role role;
  domain::Timestamp expires_at;
};

// Who a new console session is for, and the request that opens it.
struct NewConsoleSession {
  domain::UserId user_id;
  domain::OrgId organization_id;
  std::string email;
  domain::Role role;
  std::optional<std::string> user_agent;
  std::optional<std::string> request_id;
};

// Issues an access and a refresh token, stores the session (access expiry now + 30 min, refresh
// now + 30 days), stamps the last login (result ignored) and audits "session.created". The error
// is the backend text of a failed insert.
Awaitable<std::expected<LoginSession, std::string>> issue_console_session(
    const AuthPorts& ports, NewConsoleSession request, domain::Timestamp now);

}  // namespace kestro::app
