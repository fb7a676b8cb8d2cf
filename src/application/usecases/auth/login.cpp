/*
 * Implements the console password login as a single pass. It checks both rate-limit windows, looks
 * the user up by e-mail across organizations, verifies the password off the I/O threads, then
 * reads the membership role and MFA enrolment together. A verified enrolment ends in a stored MFA
 * challenge and its token; otherwise issue_console_session opens the session. Unknown, inactive
 * and mismatched users all get InvalidCredentials after one Argon2 verify and a "login.failed"
 * event with a distinct reason. Backend failures become Backend errors that carry the backend's
 * text.
 */
#include "application/usecases/auth/login.hpp"

#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/ports/clock.hpp"
#include "application/ports/mfa_challenge_store.hpp"
#include "application/ports/mfa_repo.hpp"
#include "application/ports/org_member_repo.hpp"
#include "application/ports/session_repo.hpp"
#include "application/ports/token_issuer.hpp"
#include "application/ports/user_repo.hpp"
#include "runtime/all_of.hpp"

namespace kestro::app {
namespace {

using Kind = LoginError::Kind;
using Result = std::expected<LoginOutcome, LoginError>;

// Unlike the rate-limit event, this one only logs: its decision is Log and its severity Low, and
// the reason is stored as {"reason":"..."}.
Awaitable<void> record_login_failure(const AuthPorts& ports, std::optional<domain::OrgId> org,
                                     std::optional<domain::UserId> user, std::string_view reason,
                                     std::optional<std::string> request_id) {
  NewSecurityEvent event{
      .organization_id = std::move(org),
      .request_id = std::move(request_id),
      .user_id = std::move(user),
      .event_kind = "login.failed",
      .severity = domain::Severity::Low,
      .decision = domain::SecurityDecision::Log,
      .metadata = reason_details_json(reason),
  };
  co_await emit_auth_security_event(ports, std::move(event));
}

// Both windows count every attempt; the e-mail window's refusal is answered first, and either
// limiter failing refuses the login.
Awaitable<std::optional<LoginError>> check_login_windows(const AuthPorts& ports,
                                                         const LoginInput& input) {
  using Outcome = AuthRateLimitOutcome::Kind;
  // The e-mail subject is computed even when no address is known, because the e-mail window always
  // runs.
  const std::string email_subject = email_rate_limit_subject(input.email);
  AuthRateLimitOutcome by_email{};
  // by_address stays at its default Allowed when there is no client address, so the tests below
  // treat a missing address as a passing window.
  AuthRateLimitOutcome by_address{};
  if (input.client_address) {
    // The two windows are independent: one round trip's wait instead of two.
    const std::string address_subject = address_rate_limit_subject(*input.client_address);
    std::tie(by_email, by_address) = co_await runtime::all_of(
        check_auth_rate_limit(ports, "email", email_subject, kLoginEmailLimit),
        check_auth_rate_limit(ports, "ip", address_subject, kLoginAddressLimit));
  } else {
    by_email = co_await check_auth_rate_limit(ports, "email", email_subject, kLoginEmailLimit);
  }
  // Unavailable wins over Limited. If either limiter is down, the login is refused as unavailable
  // even when the other window also refused it.
  if (by_email.kind == Outcome::Unavailable || by_address.kind == Outcome::Unavailable) {
    co_return LoginError::of(Kind::RateLimiterUnavailable);
  }
  const bool email_refused = by_email.kind == Outcome::Limited;
  if (!email_refused && by_address.kind != Outcome::Limited) co_return std::nullopt;
  // When both windows refuse, the e-mail window is reported with its own delay. For example, email
  // Limited at 600 s and ip Limited at 30 s give dimension email and retry 600.
  const std::string_view dimension = email_refused ? "email" : "ip";
  const std::uint32_t retry = email_refused ? by_email.retry_after_secs : by_address.retry_after_secs;
  // No organization or user is attached because no lookup has happened yet. The event is written
  // before the error is returned.
  co_await record_auth_rate_limited(ports, std::nullopt, std::nullopt, input.request_id,
                                    kLoginRoute, dimension, retry);
  co_return LoginError{Kind::RateLimited, retry, {}};
}

// The dummy verify of an unknown or inactive user; only a hasher failure matters.
Awaitable<std::optional<LoginError>> verify_dummy(const AuthPorts& ports,
                                                  const SecretBytes& password) {
  // Runs the same hasher against DUMMY_PASSWORD_HASH so that a missing or inactive user still
  // costs one verify. Whether the dummy matches is ignored.
  auto checked = co_await verify_secret_off_thread(ports, *ports.password_hasher,
                                                   password.view(), DUMMY_PASSWORD_HASH);
  if (!checked) co_return LoginError::backend(password_hasher_error_text(checked.error()));
  co_return std::nullopt;
}

}  // namespace

// The client-facing kinds get fixed texts; Backend returns the backend's own text.
std::string login_error_message(const LoginError& error) {
  switch (error.kind) {
    case Kind::InvalidCredentials: return "invalid credentials";
    case Kind::RateLimited: return "rate limited";
    case Kind::RateLimiterUnavailable: return "rate limiter unavailable";
    case Kind::Backend: return error.backend_text;
  }
  // Reached only for a kind value outside the enum's named cases.
  return error.backend_text;
}

Awaitable<Result> login(const AuthPorts& ports, LoginInput input) {
  // The windows run first, so a refused attempt costs no database lookup and no Argon2 verify.
  if (auto refused = co_await check_login_windows(ports, input)) {
    co_return std::unexpected(std::move(*refused));
  }

  // PostgreSQL text cannot hold U+0000: such an address names nobody.
  std::optional<domain::User> user;
  // An e-mail that holds a NUL skips the lookup and leaves user empty, so it takes the
  // unknown-user path below, with its dummy verify.
  if (input.email.find('\0') == std::string::npos) {
    auto found = co_await ports.users->find_by_email_any_org(input.email);
    // A repository failure is kept apart from an absent user: the failure ends as Backend, while
    // an absent user ends as no_match.
    if (!found) co_return std::unexpected(LoginError::backend(repository_error_text(found.error())));
    user = std::move(*found);
  }
  if (!user) {
    if (auto failed = co_await verify_dummy(ports, input.password)) {
      co_return std::unexpected(std::move(*failed));
    }
    co_await record_login_failure(ports, std::nullopt, std::nullopt, "no_match", input.request_id);
    co_return std::unexpected(LoginError::of(Kind::InvalidCredentials));
  }
  if (user->status != domain::UserStatus::Active) {
    // Verified all the same, so the answer's timing does not tell an inactive user apart.
    if (auto failed = co_await verify_dummy(ports, input.password)) {
      co_return std::unexpected(std::move(*failed));
    }
    co_await record_login_failure(ports, user->organization_id, user->id, "user_disabled",
                                  input.request_id);
    co_return std::unexpected(LoginError::of(Kind::InvalidCredentials));
  }

  auto matched = co_await verify_secret_off_thread(ports, *ports.password_hasher,
                                                   input.password.view(), user->password_hash);
  // The password is not needed after the verify, so its bytes are wiped before any further await.
  input.password.wipe();
  // matched is an expected of a bool. An error means the hasher failed, while false means a wrong
  // password.
  if (!matched) {
    co_return std::unexpected(LoginError::backend(password_hasher_error_text(matched.error())));
  }
  if (!*matched) {
    co_await record_login_failure(ports, user->organization_id, user->id, "password_mismatch",
                                  input.request_id);
    co_return std::unexpected(LoginError::of(Kind::InvalidCredentials));
  }

  // The role and the enrolment are independent reads, so they are fetched concurrently. Neither
  // result is inspected until both have finished.
  auto [role, enrolment] =
      co_await runtime::all_of(ports.members->role_of(user->organization_id, user->id),
                               ports.mfa->find(user->organization_id, user->id));
  if (!role) co_return std::unexpected(LoginError::backend(repository_error_text(role.error())));
  // A user with no membership role cannot log in. This is reported as a backend inconsistency, not
  // as invalid credentials.
  if (!*role) co_return std::unexpected(LoginError::backend(std::string(kNoMembershipText)));

  // The clock is read once, so the challenge expiry and the session times share one instant.
  const domain::Timestamp now = ports.clock->now();
  if (!enrolment) {
    co_return std::unexpected(LoginError::backend(repository_error_text(enrolment.error())));
  }
  // Only a verified enrolment requires the second factor; an enrolment without verified_at leads
  // straight to a session.
  if (*enrolment && (*enrolment)->verified_at) {
    IssuedToken challenge = ports.token_issuer->issue_challenge();
    MfaChallenge pending{user->id, user->organization_id};
    // The challenge is stored under its hash for 300 seconds, and the plain token goes only to the
    // client. The returned expiry is therefore now plus 300 s.
    auto stored = co_await ports.challenge_store->store(std::move(challenge.hash),
                                                        std::move(pending),
                                                        kChallengeLifetimeSecs);
    if (!stored) {
      co_return std::unexpected(LoginError::backend(challenge_store_error_text(stored.error())));
    }
    co_return LoginChallenge{std::move(challenge.token),
                             now + std::chrono::seconds(kChallengeLifetimeSecs)};
  }
  // user_agent and request_id are copied from input, while the user's fields are moved because
  // user is not used afterwards.
  NewConsoleSession request{std::move(user->id), std::move(user->organization_id),
                            std::move(user->email), **role, input.user_agent, input.request_id};
  auto session = co_await issue_console_session(ports, std::move(request), now);
  if (!session) co_return std::unexpected(LoginError::backend(std::move(session.error())));
  co_return std::move(*session);
}

}  // namespace kestro::app
