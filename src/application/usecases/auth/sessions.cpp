/*
 * Refreshes and ends console sessions, finding each session by the token issuer's hash of the
 * presented token. Refresh checks the session, its refresh window, the user's status and
 * membership, in that order. It then issues a new access token and slides the refresh window
 * forward while returning the same refresh token. Each refusal emits a session.refresh.invalid
 * event with a reason. Logout succeeds on a missing or unknown access token and on a session
 * already revoked; only a completed revocation with a found user writes an audit entry.
 */
#include "application/usecases/auth/sessions.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/ports/clock.hpp"
#include "application/ports/org_member_repo.hpp"
#include "application/ports/session_repo.hpp"
#include "application/ports/token_issuer.hpp"
#include "application/ports/user_repo.hpp"

namespace kestro::app {
namespace sessions_local {
namespace {

using Kind = RefreshError::Kind;

RefreshError backend(std::string text) { return {Kind::Backend, std::move(text)}; }

// A Low-severity, Log-decision event. Org and user are empty when the session or its user could
// not be resolved, and the reason goes into metadata through reason_details_json.
Awaitable<void> record_refresh_invalid(const AuthPorts& ports, std::optional<domain::OrgId> org,
                                       std::optional<domain::UserId> user,
                                       std::string_view reason,
                                       std::optional<std::string> request_id) {
  NewSecurityEvent event{
      .organization_id = std::move(org),
      .request_id = std::move(request_id),
      .user_id = std::move(user),
      .event_kind = "session.refresh.invalid",
      .severity = domain::Severity::Low,
      .decision = domain::SecurityDecision::Log,
      .metadata = reason_details_json(reason),
  };
  co_await emit_auth_security_event(ports, std::move(event));
}

}  // namespace
}  // namespace sessions_local

Awaitable<std::expected<LoginSession, RefreshError>> refresh_session(
    const AuthPorts& ports, SecretBytes refresh_token, std::optional<std::string> request_id) {
  const std::string hash = ports.token_issuer->hash(refresh_token.view());
  auto found = co_await ports.sessions->find_by_refresh_hash(hash);
  if (!found)
    co_return std::unexpected(sessions_local::backend(repository_error_text(found.error())));
  // No session matches the hash, so nothing identifies the caller and the event carries no org or
  // user.
  if (!*found) {
    co_await sessions_local::record_refresh_invalid(ports, std::nullopt, std::nullopt,
                                                    "no_session_match", request_id);
    co_return std::unexpected(RefreshError{RefreshError::Kind::SessionInvalid, {}});
  }
  const domain::UserSession session = std::move(**found);
  const domain::Timestamp now = ports.clock->now();

  // The user is read before the expiry check so that an expired-session event can still name them.
  auto user = co_await ports.users->find_by_id(session.user_id);
  if (!user)
    co_return std::unexpected(sessions_local::backend(repository_error_text(user.error())));
  // The window's end itself counts as ended.
  if (session.refresh_expires_at <= now) {
    // An expired session whose user is gone still reports SessionExpired, with no org or user in
    // the event, because expiry is checked before the missing user.
    std::optional<domain::OrgId> org;
    std::optional<domain::UserId> user_id;
    if (*user) {
      org = (*user)->organization_id;
      user_id = (*user)->id;
    }
    co_await sessions_local::record_refresh_invalid(ports, std::move(org), std::move(user_id),
                                                    "refresh_expired", request_id);
    co_return std::unexpected(RefreshError{RefreshError::Kind::SessionExpired, {}});
  }
  if (!*user) {
    co_await sessions_local::record_refresh_invalid(ports, std::nullopt, std::nullopt,
                                                    "session_user_missing", request_id);
    co_return std::unexpected(RefreshError{RefreshError::Kind::SessionInvalid, {}});
  }
  domain::User& u = **user;
  // Any status other than Active refuses the refresh.
  if (u.status != domain::UserStatus::Active) {
    co_await sessions_local::record_refresh_invalid(ports, u.organization_id, u.id, "user_disabled",
                                                    request_id);
    co_return std::unexpected(RefreshError{RefreshError::Kind::SessionInvalid, {}});
  }
  auto role = co_await ports.members->role_of(u.organization_id, u.id);
  if (!role)
    co_return std::unexpected(sessions_local::backend(repository_error_text(role.error())));
  // A user with no role in their own organization is Backend with kNoMembershipText, as in the MFA
  // challenge.
  if (!*role) co_return std::unexpected(sessions_local::backend(std::string(kNoMembershipText)));

  // Only the access token is new: its hash goes to the store, and the clear token goes only to the
  // caller.
  IssuedToken access = ports.token_issuer->issue_access();
  const domain::Timestamp expires_at = now + kAccessLifetime;
  // The refresh window restarts at now + kRefreshWindow, so a session refreshed regularly stays
  // alive while its refresh token never changes.
  auto rotated = co_await ports.sessions->rotate_access(session.id, std::move(access.hash),
                                                        expires_at, now + kRefreshWindow);
  if (!rotated) {
    // Revoked between the lookup and the update: the session is gone, not the server.
    if (rotated.error().kind == RepositoryError::Kind::NotFound) {
      co_return std::unexpected(RefreshError{RefreshError::Kind::SessionInvalid, {}});
    }
    co_return std::unexpected(sessions_local::backend(repository_error_text(rotated.error())));
  }
  NewAuditLogEntry entry{
      .organization_id = u.organization_id,
      .actor_principal_id = u.id.str(),
      .actor_type = domain::AuditActorType::User,
      .action = "session.refresh",
      .resource_type = "user_session",
      .resource_id = session.id.str(),
      .request_id = std::move(request_id),
  };
  co_await emit_auth_audit(ports, std::move(entry));
  // The caller gets back the same refresh token it sent.
  co_return LoginSession{std::move(access.token), std::move(refresh_token), std::move(u.id),
                         std::move(u.organization_id), std::move(u.email), **role, expires_at};
}

Awaitable<std::expected<void, std::string>> logout(const AuthPorts& ports,
                                                   std::optional<std::string_view> access_token,
                                                   std::optional<std::string> request_id) {
  // With no token there is nothing to revoke, so this counts as success.
  if (!access_token) co_return std::expected<void, std::string>{};
  const std::string hash = ports.token_issuer->hash(*access_token);
  auto found = co_await ports.sessions->find_by_access_hash(hash);
  if (!found) co_return std::unexpected(repository_error_text(found.error()));
  // A token that matches no session is not an error.
  if (!*found) co_return std::expected<void, std::string>{};
  const domain::UserSession session = std::move(**found);
  auto revoked = co_await ports.sessions->revoke(session.id);
  if (!revoked) {
    // A session revoked by another request between the lookup and this call is treated as done.
    if (revoked.error().kind == RepositoryError::Kind::NotFound) {
      co_return std::expected<void, std::string>{};
    }
    co_return std::unexpected(repository_error_text(revoked.error()));
  }
  // The audit entry needs the user's organization; a failed or empty user lookup skips the audit,
  // but logout still succeeds.
  auto user = co_await ports.users->find_by_id(session.user_id);
  if (user && *user) {
    NewAuditLogEntry entry{
        .organization_id = (*user)->organization_id,
        .actor_principal_id = (*user)->id.str(),
        .actor_type = domain::AuditActorType::User,
        .action = "session.revoked",
        .resource_type = "user_session",
        .resource_id = session.id.str(),
        .request_id = std::move(request_id),
    };
    co_await emit_auth_audit(ports, std::move(entry));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace kestro::app
