/*
 * HTTP handlers for console login, session refresh, logout, MFA enrollment, verification and
 * challenge, backup-code regeneration and admin MFA reset. auth_router registers all of them
 * except admin_reset_user_mfa under /v1/auth. Each handler first gets the request id (basics_of)
 * or the authenticated caller (extract_caller) and reads the JSON body where it takes one. It then
 * builds AuthPorts from AppState, calls one use case and maps each error kind to an ApiError
 * answered with that request id. MFA failures share mfa_flow_api_error, and login, refresh and
 * challenge successes share one token-pair answer.
 */
#include "api/routes/auth/auth_router.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/dto/auth_requests.hpp"
#include "api/dto/auth_responses.hpp"
#include "api/json/body.hpp"
#include "api/middleware/bearer_token.hpp"
#include "api/middleware/client_ip.hpp"
#include "api/middleware/console_session.hpp"
#include "api/middleware/correlation_id.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "application/ports/clock.hpp"
#include "application/usecases/auth/login.hpp"
#include "application/usecases/auth/mfa_flows.hpp"
#include "application/usecases/auth/sessions.hpp"
#include "logging/log.hpp"

namespace kestro::api {
namespace auth_router_local {
namespace {

// Log targets: kAdminLogTarget is used only by admin_reset_user_mfa, and every other backend error
// logs under kLogTarget.
constexpr std::string_view kLogTarget = "kestro_api::routes::auth";
constexpr std::string_view kAdminLogTarget = "kestro_api::routes::admin";

// Codes and client-facing texts for the error answers built in this file.
constexpr std::string_view kInvalidCredentials = "INVALID_CREDENTIALS";
constexpr std::string_view kMsgInvalidCredentials = "Email o contraseña inválidos.";
constexpr std::string_view kMsgLimiterDown = "Rate-limit temporalmente no disponible.";
constexpr std::string_view kMfaAlreadyEnrolled = "MFA_ALREADY_ENROLLED";
constexpr std::string_view kMsgMfaAlreadyEnrolled = "El usuario ya tiene un enrollment MFA activo.";
constexpr std::string_view kMfaNotEnrolled = "MFA_NOT_ENROLLED";
constexpr std::string_view kMsgMfaNotEnrolled = "El usuario no tiene MFA enrolada.";
constexpr std::string_view kMfaAlreadyVerified = "MFA_ALREADY_VERIFIED";
constexpr std::string_view kMsgMfaAlreadyVerified = "El enrollment MFA ya está verificado.";
constexpr std::string_view kMfaInvalid = "MFA_INVALID";
constexpr std::string_view kMsgMfaInvalid = "Código MFA inválido.";
constexpr std::string_view kMfaLocked = "MFA_LOCKED";
constexpr std::string_view kMsgMfaLocked = "Demasiados intentos fallidos. Reintentá más tarde.";
constexpr std::string_view kMsgSelfReset =
    "El admin no puede modificar ni eliminar su propia cuenta desde este endpoint.";

// Both trailing optional fields are left empty. The Locked case sets retry_after on the result
// afterwards.
ApiError make(std::uint16_t status, ApiErrorType type, std::string_view code,
              std::string_view message) {
  return ApiError{status, type, code, std::string(message), std::nullopt, std::nullopt};
}

// Used when the limiter itself cannot answer. Unlike ApiError::rate_limited, it carries no retry
// delay.
ApiError limiter_unavailable() {
  return make(503, ApiErrorType::RateLimit, codes::kRateLimited, kMsgLimiterDown);
}

// The pieces every handler takes first: the request id, and the console user where the route
// has one.
struct RequestBasics {
  RequestCorrelationId request_id;
  // Every error answer goes through here so that it carries the request's correlation id.
  HttpResponse fail(ApiError error) const { return respond_error(std::move(error), request_id); }
};

// On failure the error already holds a finished response, which handlers return as is.
std::expected<RequestBasics, HttpResponse> basics_of(const HttpRequest& req) {
  const auto* id = find_correlation_id(req);
  if (!id) return std::unexpected(missing_extension_response("RequestCorrelationId"));
  return RequestBasics{*id};
}

// Packs the caller's identity with the request id for the MFA use cases.
app::MfaActor actor_of(const AuthenticatedUser& user, const RequestCorrelationId& id) {
  return app::MfaActor{user.user_id, user.organization_id, user.email, user.role, id.value};
}

// Shared success body for login, refresh and MFA challenge: both tokens are wrapped as SecretText,
// status is 200, and the principal type is always User.
HttpResponse token_pair_response(app::LoginSession session) {
  TokenPairDto body{json::SecretText(std::move(session.access_token)),
                    json::SecretText(std::move(session.refresh_token)), session.expires_at,
                    PrincipalDto{session.user_id.str(), PrincipalType::User, session.role,
                                 session.organization_id.str()}};
  return HttpResponse::from_plain(json::json_response(200, body));
}

// The header is filtered through printable_user_agent, so the result may be empty.
std::optional<std::string> user_agent_of(const HttpRequest& req) {
  return app::printable_user_agent(req.headers().get("user-agent"));
}

// The answer of an MFA flow's failure; a backend text is logged under `target` first.
ApiError mfa_flow_api_error(const app::MfaFlowError& error, const app::Clock& clock,
                            std::string_view target, std::string_view backend_message) {
  using Kind = app::MfaFlowError::Kind;
  // Each kind maps to its own status and code. Only Backend logs, and its text never reaches the
  // client.
  switch (error.kind) {
    case Kind::AlreadyEnrolled:
      return make(409, ApiErrorType::Conflict, kMfaAlreadyEnrolled, kMsgMfaAlreadyEnrolled);
    case Kind::NotEnrolled:
      return make(412, ApiErrorType::Validation, kMfaNotEnrolled, kMsgMfaNotEnrolled);
    case Kind::AlreadyVerified:
      return make(409, ApiErrorType::Conflict, kMfaAlreadyVerified, kMsgMfaAlreadyVerified);
    case Kind::InvalidCode:
      return make(401, ApiErrorType::Authentication, kMfaInvalid, kMsgMfaInvalid);
    case Kind::Locked: {
      ApiError e = make(423, ApiErrorType::Authentication, kMfaLocked, kMsgMfaLocked);
      if (error.locked_until) {
        // Time left on the lock, rounded down to seconds. Example: locked until 10:00:30 with the
        // clock at 10:00:00 gives 30. A lock already past gives a negative count, which is clamped
        // to 0.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(*error.locked_until -
                                                                           clock.now());
        e.retry_after = static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0));
      } else {
        // Without a lock end time, the use case's own retry_after_secs is used.
        e.retry_after = error.retry_after_secs;
      }
      return e;
    }
    case Kind::SessionInvalid: return session_error_to_api_error(SessionError::Invalid);
    case Kind::NotFound: return admin_access::resource_not_found();
    case Kind::RoleDenied: return admin_access::role_denied();
    case Kind::SelfReset: return admin_access::resource_conflict(kMsgSelfReset);
    case Kind::RateLimited: return ApiError::rate_limited(error.retry_after_secs);
    case Kind::Backend:
      logging::error(target, backend_message, {{"reason", error.backend_text}});
      return ApiError::internal();
  }
  // Reached only if kind holds a value outside the listed enumerators.
  return ApiError::internal();
}

app::Awaitable<HttpResponse> reset_mfa(std::shared_ptr<const AppState> state, HttpRequest req,
                                       std::string_view target, std::string_view message) {
  // extract_caller's error is already a complete response.
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // A user_id that does not parse answers 404, the same as an unknown user.
  auto user_id = domain::UserId::parse(req.path_param("user_id").value_or(""));
  if (!user_id) co_return caller->fail(admin_access::resource_not_found());
  const app::AuthPorts ports = auth_ports(*state);
  auto reset =
      co_await app::admin_reset_mfa(ports, actor_of(caller->user, caller->request_id), *user_id);
  // The target and message come from the caller, so the two reset routes log under different
  // targets.
  if (!reset) co_return caller->fail(mfa_flow_api_error(reset.error(), *ports.clock, target, message));
  co_return HttpResponse::empty(204);
}

using AuthHandler = app::Awaitable<HttpResponse> (*)(std::shared_ptr<const AppState>, HttpRequest);
// The lambda holds its own copy of the shared_ptr, so AppState stays alive as long as the route's
// handler does.
Handler with_state(std::shared_ptr<const AppState> state, AuthHandler handler) {
  return [state = std::move(state), handler](HttpRequest req) {
    return handler(state, std::move(req));
  };
}

}  // namespace
}  // namespace auth_router_local

// Built per request from AppState.auth plus the shared cpu_pool. Handlers keep it for the error
// mapping, which reads ports.clock.
app::AuthPorts auth_ports(const AppState& state) {
  const AuthDeps& a = state.auth;
  return app::AuthPorts{a.clock,          a.password_hasher, a.token_issuer, a.user_repo,
                        a.member_repo,    a.session_repo,    a.mfa_repo,     a.totp,
                        a.mfa_cipher,     a.mfa_challenges,  a.api_key_hasher, a.audit_sink,
                        a.security_sink,  a.rate_limiter,    state.cpu_pool};
}

app::Awaitable<HttpResponse> login_handler(std::shared_ptr<const AppState> state,
                                           HttpRequest req) {
  auto basics = auth_router_local::basics_of(req);
  if (!basics) co_return std::move(basics.error());
  auto body = co_await admin_access::read_json_request<LoginRequestDto>(req);
  if (!body) co_return basics->fail(std::move(body.error()));

  // The client IP is taken from the headers while honouring the configured number of trusted proxy
  // hops.
  app::LoginInput input{std::move(body->email), std::move(body->password),
                        auth_router_local::user_agent_of(req),
                        client_ip_from_headers(req, state->console_policy.trusted_proxy_hops),
                        basics->request_id.value};
  const app::AuthPorts ports = auth_ports(*state);
  auto outcome = co_await app::login(ports, std::move(input));
  if (!outcome) {
    using Kind = app::LoginError::Kind;
    // Every credential failure gets one answer. Backend detail is logged and replaced by a generic
    // internal error.
    switch (outcome.error().kind) {
      case Kind::InvalidCredentials:
        co_return basics->fail(ApiError::unauthenticated(
            auth_router_local::kInvalidCredentials, auth_router_local::kMsgInvalidCredentials));
      case Kind::RateLimited:
        co_return basics->fail(ApiError::rate_limited(outcome.error().retry_after_secs));
      case Kind::RateLimiterUnavailable:
        co_return basics->fail(auth_router_local::limiter_unavailable());
      case Kind::Backend:
        logging::error(auth_router_local::kLogTarget, "login backend error",
                       {{"reason", app::login_error_message(outcome.error())}});
        co_return basics->fail(ApiError::internal());
    }
  }
  // When login needs a second factor, the answer is 202 with a challenge token and TOTP as the
  // only method. Otherwise it is the 200 token pair.
  if (auto* challenge = std::get_if<app::LoginChallenge>(&*outcome)) {
    LoginChallengeDto answer{json::SecretText(std::move(challenge->challenge_token)),
                             {domain::MfaMethod::Totp}, challenge->expires_at};
    co_return HttpResponse::from_plain(json::json_response(202, answer));
  }
  co_return auth_router_local::token_pair_response(
      std::move(std::get<app::LoginSession>(*outcome)));
}

app::Awaitable<HttpResponse> refresh_session(std::shared_ptr<const AppState> state,
                                             HttpRequest req) {
  auto basics = auth_router_local::basics_of(req);
  if (!basics) co_return std::move(basics.error());
  auto body = co_await admin_access::read_json_request<RefreshRequestDto>(req);
  if (!body) co_return basics->fail(std::move(body.error()));
  // The token is copied into SecretBytes before the DTO's string is zeroed. Reversing these two
  // lines would send zeros to the use case.
  app::SecretBytes token = app::SecretBytes::copy_of(body->refresh_token);
  std::fill(body->refresh_token.begin(), body->refresh_token.end(), '\0');
  const app::AuthPorts ports = auth_ports(*state);
  auto refreshed = co_await app::refresh_session(ports, std::move(token), basics->request_id.value);
  if (!refreshed) {
    using Kind = app::RefreshError::Kind;
    switch (refreshed.error().kind) {
      // An invalid session and an expired session map to distinct session errors.
      case Kind::SessionInvalid:
        co_return basics->fail(session_error_to_api_error(SessionError::Invalid));
      case Kind::SessionExpired:
        co_return basics->fail(session_error_to_api_error(SessionError::Expired));
      case Kind::Backend:
        logging::error(auth_router_local::kLogTarget, "refresh backend error",
                       {{"reason", refreshed.error().backend_text}});
        co_return basics->fail(ApiError::internal());
    }
  }
  co_return auth_router_local::token_pair_response(std::move(*refreshed));
}

app::Awaitable<HttpResponse> logout(std::shared_ptr<const AppState> state, HttpRequest req) {
  auto basics = auth_router_local::basics_of(req);
  if (!basics) co_return std::move(basics.error());
  // The token is optional, and app::logout receives it even when no bearer header is present.
  const std::optional<std::string_view> token = bearer_token_from_headers(req.headers());
  const app::AuthPorts ports = auth_ports(*state);
  auto done = co_await app::logout(ports, token, basics->request_id.value);
  // The only failure is backend text, which is logged and answered as a generic internal error.
  if (!done) {
    logging::error(auth_router_local::kLogTarget, "logout backend error",
                   {{"reason", done.error()}});
    co_return basics->fail(ApiError::internal());
  }
  co_return HttpResponse::empty(204);
}

app::Awaitable<HttpResponse> enroll_mfa(std::shared_ptr<const AppState> state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<MfaEnrollmentRequestDto>(req);
  // A body that does not parse as MfaEnrollmentRequestDto ends the request before enrollment runs.
  if (!body) co_return caller->fail(std::move(body.error()));
  const app::AuthPorts ports = auth_ports(*state);
  auto enrolled = co_await app::enroll_mfa(
      ports, auth_router_local::actor_of(caller->user, caller->request_id));
  if (!enrolled) {
    co_return caller->fail(auth_router_local::mfa_flow_api_error(
        enrolled.error(), *ports.clock, auth_router_local::kLogTarget, "mfa enroll backend error"));
  }
  // The provisioning URI and the backup codes appear in the response; each code is moved into the
  // answer one by one.
  MfaEnrollmentDto answer{json::SecretText(std::move(enrolled->provisioning_uri))};
  answer.backup_codes.reserve(enrolled->backup_codes.size());
  for (auto& code : enrolled->backup_codes) answer.backup_codes.emplace_back(std::move(code));
  co_return HttpResponse::from_plain(json::json_response(200, answer));
}

app::Awaitable<HttpResponse> verify_mfa(std::shared_ptr<const AppState> state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<MfaCodeRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  const app::AuthPorts ports = auth_ports(*state);
  auto verified = co_await app::verify_mfa(
      ports, auth_router_local::actor_of(caller->user, caller->request_id), std::move(body->code));
  if (!verified) {
    co_return caller->fail(auth_router_local::mfa_flow_api_error(
        verified.error(), *ports.clock, auth_router_local::kLogTarget, "mfa verify backend error"));
  }
  co_return HttpResponse::empty(204);
}

app::Awaitable<HttpResponse> answer_mfa_challenge(std::shared_ptr<const AppState> state,
                                                  HttpRequest req) {
  auto basics = auth_router_local::basics_of(req);
  if (!basics) co_return std::move(basics.error());
  auto body = co_await admin_access::read_json_request<MfaChallengeRequestDto>(req);
  if (!body) co_return basics->fail(std::move(body.error()));
  // The code is copied into SecretBytes while input is built, so zeroing the body's copy on the
  // next line cannot affect what the use case receives.
  app::MfaChallengeInput input{std::move(body->challenge_token),
                               app::SecretBytes::copy_of(body->code),
                               auth_router_local::user_agent_of(req), basics->request_id.value};
  std::fill(body->code.begin(), body->code.end(), '\0');
  const app::AuthPorts ports = auth_ports(*state);
  auto session = co_await app::mfa_challenge(ports, std::move(input));
  if (!session) {
    co_return basics->fail(auth_router_local::mfa_flow_api_error(session.error(), *ports.clock,
                                                                 auth_router_local::kLogTarget,
                                                                 "mfa challenge backend error"));
  }
  co_return auth_router_local::token_pair_response(std::move(*session));
}

app::Awaitable<HttpResponse> regenerate_backup_codes(std::shared_ptr<const AppState> state,
                                                     HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  const app::AuthPorts ports = auth_ports(*state);
  // Takes no request body; the caller's identity is enough.
  auto codes = co_await app::regenerate_backup_codes(
      ports, auth_router_local::actor_of(caller->user, caller->request_id));
  if (!codes) {
    co_return caller->fail(auth_router_local::mfa_flow_api_error(
        codes.error(), *ports.clock, auth_router_local::kLogTarget,
        "mfa backup-codes regenerate backend error"));
  }
  BackupCodesDto answer;
  answer.backup_codes.reserve(codes->size());
  for (auto& code : *codes) answer.backup_codes.emplace_back(std::move(code));
  co_return HttpResponse::from_plain(json::json_response(200, answer));
}

app::Awaitable<HttpResponse> reset_user_mfa(std::shared_ptr<const AppState> state,
                                            HttpRequest req) {
  // reset_user_mfa and admin_reset_user_mfa share reset_mfa and differ only in the log target and
  // message.
  co_return co_await auth_router_local::reset_mfa(std::move(state), std::move(req),
                                                  auth_router_local::kLogTarget,
                                                  "mfa admin reset backend error");
}

app::Awaitable<HttpResponse> admin_reset_user_mfa(std::shared_ptr<const AppState> state,
                                                  HttpRequest req) {
  co_return co_await auth_router_local::reset_mfa(std::move(state), std::move(req),
                                                  auth_router_local::kAdminLogTarget,
                                                  "admin users mfa reset backend error");
}

Router auth_router(std::shared_ptr<const AppState> state) {
  Router router;
  // Every route is a POST except the user MFA reset, which is a DELETE keyed by the user_id path
  // parameter read in reset_mfa.
  router.route("POST", "/v1/auth/login", auth_router_local::with_state(state, &login_handler));
  router.route("POST", "/v1/auth/refresh", auth_router_local::with_state(state, &refresh_session));
  router.route("POST", "/v1/auth/logout", auth_router_local::with_state(state, &logout));
  router.route("POST", "/v1/auth/mfa/enroll", auth_router_local::with_state(state, &enroll_mfa));
  router.route("POST", "/v1/auth/mfa/verify", auth_router_local::with_state(state, &verify_mfa));
  router.route("POST", "/v1/auth/mfa/challenge",
               auth_router_local::with_state(state, &answer_mfa_challenge));
  router.route("POST", "/v1/auth/mfa/backup-codes/regenerate",
               auth_router_local::with_state(state, &regenerate_backup_codes));
  router.route("DELETE", "/v1/auth/mfa/users/{user_id}",
               auth_router_local::with_state(state, &reset_user_mfa));
  return router;
}

}  // namespace kestro::api
