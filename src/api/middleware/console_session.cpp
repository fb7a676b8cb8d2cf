/*
 * Guards console routes with a session. `console_session_policy` looks up each request's route
 * policy, and only routes that require a session go through `authorize`. `authorize` resolves the
 * access token's hash to a session, then to the user, then to the user's role, and any failure
 * there is answered without a record. On MFA-gated routes it also requires verified MFA for owners
 * and admins and applies the console IP allow-list, then asks the capability checker for the
 * route's capabilities, recording each of these later refusals through `deny`. On success the
 * AuthenticatedUser goes into the request extensions, where `extract_authenticated_user` reads it.
 */
#include "api/middleware/console_session.hpp"

#include <boost/asio/awaitable.hpp>
#include <utility>
#include <vector>

#include "api/middleware/client_ip.hpp"
#include "api/middleware/correlation_id.hpp"
#include "api/routes/console_route_policy.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/mfa_repo.hpp"
#include "application/ports/org_member_repo.hpp"
#include "application/ports/session_repo.hpp"
#include "application/ports/token_issuer.hpp"
#include "application/ports/user_repo.hpp"
#include "application/usecases/auth/denial_recorders.hpp"
#include "logging/log.hpp"

namespace kestro::api {

namespace console_session_local {
namespace {

constexpr std::string_view kTarget = "kestro_api::middleware::console_session_policy";
constexpr std::string_view kSessionLookupFailed = "console_session_policy: session lookup failed";
constexpr std::string_view kUserLookupFailed = "console_session_policy: user lookup failed";
constexpr std::string_view kRoleLookupFailed = "console_session_policy: role lookup failed";
constexpr std::string_view kMfaLookupFailed = "console_session_policy: mfa lookup failed";
constexpr std::string_view kCapabilityLookupFailed =
    "console_session_policy: effective capability lookup failed";

constexpr std::string_view kExtractorTarget = "auth.extractor";
constexpr std::string_view kUserMissing =
    "AuthenticatedUser ausente: ¿ruta sin política Session en console_session_policy?";

constexpr std::string_view kSessionInvalid = "SESSION_INVALID";
constexpr std::string_view kSessionExpired = "SESSION_EXPIRED";
constexpr std::string_view kMfaRequired = "MFA_REQUIRED";
constexpr std::string_view kMsgSessionInvalid = "Sesión inválida o revocada.";
constexpr std::string_view kMsgSessionExpired = "La sesión expiró.";
constexpr std::string_view kMsgMfaRequired =
    "Esta operación requiere MFA: completá el enrollment o el challenge MFA.";

// Denial reasons as the audit entry and the security event carry them.
constexpr std::string_view kReasonMfa = "mfa_enrollment_required";
// Denial reasons for the checks made once the principal is known.
constexpr std::string_view kReasonIp = "ip_not_allowed";
constexpr std::string_view kReasonCapability = "insufficient_capability";
constexpr std::string_view kReasonCapabilityBackend = "capability_backend";

// Only owners and admins must have MFA enrolled; other roles pass the MFA step even on MFA-gated
// routes.
bool needs_mfa_enrolment(domain::Role role) {
  return role == domain::Role::Owner || role == domain::Role::Admin;
}

// An unknown client address never matches, and unlike the API-key allow-list, an empty list here
// admits nobody.
bool allowed_by(const std::vector<domain::IpNetwork>& allowlist,
                const std::optional<domain::IpAddress>& client) {
  if (!client) return false;
  for (const auto& network : allowlist) {
    if (network.contains(*client)) return true;
  }
  return false;
}

// What one refused request needs to answer and record.
struct Refusal {
  // Borrowed state: a Refusal lives only within one `authorize` call.
  const AppState& state;
  std::string request_id;
  std::string path;

  HttpResponse answer(ApiError error) const {
    return HttpResponse::from_plain(api_error_response(std::move(error), request_id));
  }
};

// Records the denial before answering, so the record is there when the client sees the refusal.
app::Awaitable<HttpResponse> deny(const Refusal& refusal, const AuthenticatedUser& user,
                                  std::string_view reason, ApiError error) {
  // An empty request id is recorded as none.
  std::optional<std::string> request_id;
  if (!refusal.request_id.empty()) request_id = refusal.request_id;
  co_await app::record_console_access_denied(
      *refusal.state.auth.audit_sink, *refusal.state.auth.security_sink, user.organization_id,
      user.user_id, refusal.path, std::string(reason), std::move(request_id));
  co_return refusal.answer(std::move(error));
}

void log_lookup_failure(std::string_view message, const std::string& reason) {
  logging::error(kTarget, message, {{"reason", reason}});
}

// Runs only for routes that need a session. `state` and `inner` live as long as the server.
app::Awaitable<HttpResponse> authorize(const AppState& state, const Handler& inner,
                                       ConsoleRoutePolicy policy, HttpRequest req) {
  // The path falls back to "/" so every record names a route.
  const Refusal refusal{state, request_id_or_empty(req), req.path().empty() ? "/" : req.path()};
  const AuthDeps& auth = state.auth;

  const auto token = bearer_token_from_headers(req.headers());
  // A missing token gets the same SESSION_INVALID answer as an unknown one.
  if (!token) co_return refusal.answer(session_error_to_api_error(SessionError::NoToken));

  // Sessions are found by the hash of the access token, never by the raw token.
  std::string access_hash = auth.token_issuer->hash(*token);
  auto session = co_await auth.session_repo->find_by_access_hash(std::move(access_hash));
  if (!session) {
    log_lookup_failure(kSessionLookupFailed, session.error().display());
    co_return refusal.answer(session_error_to_api_error(SessionError::Backend));
  }
  if (!*session) co_return refusal.answer(session_error_to_api_error(SessionError::Invalid));
  // A session that expires exactly now already counts as expired.
  if ((*session)->expires_at <= auth.clock->now()) {
    co_return refusal.answer(session_error_to_api_error(SessionError::Expired));
  }

  auto user = co_await auth.user_repo->find_by_id((*session)->user_id);
  if (!user) {
    log_lookup_failure(kUserLookupFailed, user.error().display());
    co_return refusal.answer(session_error_to_api_error(SessionError::Backend));
  }
  // A user that is missing or not Active counts as an invalid session.
  if (!*user || (*user)->status != domain::UserStatus::Active) {
    co_return refusal.answer(session_error_to_api_error(SessionError::Invalid));
  }

  auto role = co_await auth.member_repo->role_of((*user)->organization_id, (*user)->id);
  if (!role) {
    log_lookup_failure(kRoleLookupFailed, role.error().display());
    co_return refusal.answer(session_error_to_api_error(SessionError::Backend));
  }
  // A user with no role in their own organization is refused the same way.
  if (!*role) co_return refusal.answer(session_error_to_api_error(SessionError::Invalid));

  AuthenticatedUser principal{(*user)->id, (*user)->organization_id, std::move((*user)->email),
                              **role};

  // A stored MFA record without verified_at counts as not enrolled.
  if (policy.requires_mfa && needs_mfa_enrolment(principal.role)) {
    auto mfa = co_await auth.mfa_repo->find(principal.organization_id, principal.user_id);
    if (!mfa) {
      log_lookup_failure(kMfaLookupFailed, mfa.error().display());
      // An MFA lookup error answers 500 directly, without a denial record.
      co_return refusal.answer(ApiError::internal());
    }
    if (!*mfa || !(*mfa)->verified_at) {
      ApiError missing_mfa = ApiError::unauthenticated(kMfaRequired, kMsgMfaRequired);
      HttpResponse refused =
          co_await deny(refusal, principal, kReasonMfa, std::move(missing_mfa));
      co_return refused;
    }
  }

  const auto& allowlist = state.console_policy.console_ip_allowlist;
  // The allow-list applies only on MFA-gated routes and only when one is configured.
  if (policy.requires_mfa && allowlist) {
    const auto client = client_ip_from_headers(req, state.console_policy.trusted_proxy_hops);
    if (!allowed_by(*allowlist, client)) {
      HttpResponse refused = co_await deny(refusal, principal, kReasonIp, ApiError::ip_denied());
      co_return refused;
    }
  }

  // Capability keys become strings for the checker; an empty policy list is still sent to it.
  std::vector<std::string> required;
  for (const auto capability : policy.required_capabilities) {
    required.emplace_back(capability.key());
  }
  auto held = co_await state.console_policy.capability_checker->has_capabilities(
      principal.organization_id, principal.user_id, principal.role, std::move(required));
  // A checker error is recorded as capability_backend before the 500, since the principal is
  // already known here.
  if (!held) {
    log_lookup_failure(kCapabilityLookupFailed, held.error().display());
    HttpResponse refused =
        co_await deny(refusal, principal, kReasonCapabilityBackend, ApiError::internal());
    co_return refused;
  }
  // Missing capabilities are answered with the scope_denied error.
  if (!*held) {
    HttpResponse refused =
        co_await deny(refusal, principal, kReasonCapability, ApiError::scope_denied());
    co_return refused;
  }

  // The principal enters the extensions only after every check has passed.
  req.extensions().insert(std::move(principal));
  HttpResponse res = co_await inner(std::move(req));
  co_return res;
}

}  // namespace
}  // namespace console_session_local

ApiError session_error_to_api_error(SessionError error) {
  switch (error) {
    case SessionError::NoToken:
    case SessionError::Invalid:
      return ApiError::unauthenticated(console_session_local::kSessionInvalid,
                                       console_session_local::kMsgSessionInvalid);
    case SessionError::Expired:
      return ApiError::unauthenticated(console_session_local::kSessionExpired,
                                       console_session_local::kMsgSessionExpired);
    case SessionError::Backend: return ApiError::internal();
  }
  // Every enumerator returns above, so a value outside the enum is undefined behaviour.
  std::unreachable();
}

Handler console_session_policy(std::shared_ptr<const AppState> state, Handler inner) {
  return [state = std::move(state), inner = std::move(inner)](HttpRequest req) {
    // The policy is computed for each request from its method and path.
    const ConsoleRoutePolicy policy = console_route_policy(req.method(), req.path());
    // Everything outside the console pays for the table lookup and nothing else.
    if (!policy.requires_session) return inner(std::move(req));
    return console_session_local::authorize(*state, inner, policy, std::move(req));
  };
}

// Behind a Session policy the user is always present; its absence is logged and answered 500.
std::expected<AuthenticatedUser, HttpResponse> extract_authenticated_user(const HttpRequest& req) {
  if (const auto* user = req.extensions().get<AuthenticatedUser>()) return *user;
  logging::error(console_session_local::kExtractorTarget, console_session_local::kUserMissing);
  return std::unexpected(
      HttpResponse::from_plain(api_error_response(ApiError::internal(), request_id_or_empty(req))));
}

}  // namespace kestro::api
