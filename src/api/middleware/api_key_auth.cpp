/*
 * Authenticates public API requests that carry an API key. `authenticate` checks, in this order,
 * the bearer parse, the lookup by prefix, the secret, the status, the expiry, the IP allow-list
 * and the per-key rate limit, and it stops at the first refusal. The prefix lookup can be shared
 * among concurrent requests. The secret check is skipped when the verified-key memo already holds
 * the secret; otherwise it runs on the CPU pool, shared under a name when one is given. Every
 * refusal after the credential is parsed is recorded through `record_denial` before it is
 * answered, except lookup and hasher errors, which are only logged and answered 500. On success
 * the request gets an `AuthenticatedApiKey`, which `require_api_key_scope` and
 * `extract_authenticated_api_key` read later.
 */
#include "api/middleware/api_key_auth.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/middleware/bearer_token.hpp"
#include "api/middleware/client_ip.hpp"
#include "api/middleware/correlation_id.hpp"
#include "api/middleware/shared_key_lookups.hpp"
#include "api/middleware/shared_verifies.hpp"
#include "api/middleware/verified_key_memo.hpp"
#include "application/ports/api_key_repo.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/password_hasher.hpp"
#include "application/ports/rate_limiter.hpp"
#include "application/ports/store_keys.hpp"
#include "application/usecases/auth/denial_recorders.hpp"
#include "logging/log.hpp"
#include "runtime/cpu_pool.hpp"

namespace kestro::api {

namespace api_key_auth_local {
namespace {

// Separate targets let rate-limit and extractor failures be filtered apart from the authentication
// log.
constexpr std::string_view kLogTarget = "auth.api_key";
constexpr std::string_view kRateLimitLogTarget = "auth.api_key.rate_limit";
constexpr std::string_view kExtractorLogTarget = "auth.api_key.extractor";

// A malformed token, an unknown prefix and a wrong secret all share API_KEY_INVALID, and disabled
// and revoked keys share API_KEY_REVOKED, so the answer alone does not tell these cases apart.
constexpr std::string_view kApiKeyMissing = "API_KEY_MISSING";
constexpr std::string_view kApiKeyInvalid = "API_KEY_INVALID";
constexpr std::string_view kApiKeyRevoked = "API_KEY_REVOKED";
constexpr std::string_view kApiKeyExpired = "API_KEY_EXPIRED";
constexpr std::string_view kMsgMissing = "Falta credencial Bearer.";
constexpr std::string_view kMsgInvalid = "Credencial Bearer inválida.";
constexpr std::string_view kMsgRevoked = "La API key fue revocada.";
constexpr std::string_view kMsgExpired = "La API key expiró.";
constexpr std::string_view kMsgRateLimitUnavailable = "Rate-limit temporalmente no disponible.";

// The chat pipeline applies the key's limit itself, with its own window key.
constexpr std::string_view kChatCompletionsRoute = "/v1/chat/completions";
// The key's rate_limit_rpm is counted over windows of this many seconds.
constexpr std::uint32_t kKeyLimitWindowSecs = 60;

// Answer used when the rate limiter itself errors: the request is refused instead of being let
// through unmetered.
ApiError rate_limit_unavailable() {
  return ApiError{503,
                  ApiErrorType::RateLimit,
                  codes::kRateLimited,
                  std::string(kMsgRateLimitUnavailable),
                  std::nullopt,
                  std::nullopt};
}

// Every refusal here goes through this, so the body carries the request id, which is empty when
// the request had none.
HttpResponse refuse(ApiError error, const std::string& request_id) {
  return HttpResponse::from_plain(api_error_response(std::move(error), request_id));
}

// The key is known from the secret check on; before that the record names no key.
// Argon2 takes tens of milliseconds of CPU: never on an I/O thread.
app::Awaitable<app::PasswordHasher::VerifyResult> verify_on_pool(runtime::CpuPool& pool,
                                                                 const app::PasswordHasher& hasher,
                                                                 std::string_view secret,
                                                                 std::string_view stored) {
  // The check borrows the hasher and both views; the caller awaits this coroutine, which keeps
  // them alive until the pool returns.
  auto check = [&] { return hasher.verify(secret, stored); };
  // run_on runs the check on the CPU pool and resumes here with the VerifyResult: either an error
  // or whether the secret matched.
  auto verified = co_await runtime::run_on(pool, std::move(check));
  co_return verified;
}

// Who a denial is recorded against: both fields are empty before the secret check, and both are
// taken from the loaded record after it.
struct DenialTarget {
  std::optional<domain::OrgId> organization_id;
  std::optional<domain::ApiKeyId> key_id;
};

// Writes the audit entry and the security event for one refusal; callers await it so the record
// exists before the answer goes out.
app::Awaitable<void> record_denial(const AppState& state, std::optional<std::string> request_id,
                                   std::string route, std::string reason, DenialTarget target) {
  co_await app::record_api_key_auth_denied(
      *state.auth.audit_sink, *state.auth.security_sink, std::move(target.organization_id),
      std::move(target.key_id), std::move(route), std::move(reason), std::move(request_id));
}

// A failed update is only logged and never turns the request into an error.
app::Awaitable<void> touch_last_used(const AppState& state, domain::ApiKeyId key_id,
                                     domain::Timestamp now) {
  auto touched = co_await state.api_keys->touch_last_used(key_id, now);
  if (!touched) {
    logging::warn(kLogTarget, "update_last_used falló (fail-soft)",
                  {{"reason", touched.error().display()}, {"key_id", key_id.str()}});
  }
}

// The stored key by prefix, from a read that started after this request arrived (shared with the
// requests waiting for the same read when the state shares lookups).
app::Awaitable<app::ApiKeyRepo::FindResult> find_key(const AppState& state, std::string prefix) {
  // Without shared lookups, each request reads the repository on its own.
  if (!state.api_key_lookups) {
    auto alone = co_await state.api_keys->find_by_prefix(std::move(prefix));
    co_return alone;
  }
  // Concurrent requests for the same prefix go through `run` keyed by that prefix; the lambda is
  // the read it may start.
  SharedKeyLookups::Read read = [&state, &prefix] { return state.api_keys->find_by_prefix(prefix); };
  auto shared = co_await state.api_key_lookups->run(prefix, std::move(read));
  co_return shared;
}

app::Awaitable<HttpResponse> authenticate(const AppState& state, const Handler& inner,
                                          HttpRequest req) {
  const std::string request_id = request_id_or_empty(req);
  // nullopt stands for "no request id" in the denial records, and the path falls back to "/" so
  // every record names a route.
  const std::optional<std::string> record_id =
      request_id.empty() ? std::nullopt : std::optional<std::string>(request_id);
  const std::string path = req.path().empty() ? std::string("/") : req.path();
  const DenialTarget unknown;

  auto bearer = parse_bearer_api_key(req.headers());
  if (!bearer) {
    // A missing credential is answered without any record; only a malformed token is recorded,
    // with no key named.
    if (bearer.error() == BearerProblem::Missing) {
      co_return refuse(ApiError::unauthenticated(kApiKeyMissing, kMsgMissing), request_id);
    }
    co_await record_denial(state, record_id, path, "malformed", unknown);
    co_return refuse(ApiError::unauthenticated(kApiKeyInvalid, kMsgInvalid), request_id);
  }

  auto found = co_await find_key(state, bearer->prefix);
  // A repository error, as opposed to an unknown prefix, fails closed with 500 and leaves no
  // denial record.
  if (!found) {
    logging::error(kLogTarget, "find_by_prefix falló (fail-closed)",
                   {{"reason", found.error().display()}});
    co_return refuse(ApiError::internal(), request_id);
  }
  // The read succeeded but no key has this prefix.
  if (!*found) {
    co_await record_denial(state, record_id, path, "unknown_prefix", unknown);
    co_return refuse(ApiError::unauthenticated(kApiKeyInvalid, kMsgInvalid), request_id);
  }
  // The record moves into a `shared_ptr` so that `AuthenticatedApiKey` can keep it and alias its
  // scopes without a copy.
  auto key = std::make_shared<const domain::ApiKey>(std::move(**found));
  const DenialTarget known{key->organization_id, key->id};

  VerifiedKeyMemo* const memo = state.api_key_memo.get();
  const std::string key_id_text = key->id.str();
  // The hasher runs only when there is no memo, or when the memo does not hold this key id, stored
  // hash and secret as already verified; a remembered match goes straight to the status checks.
  if (!memo || !memo->remembers(key_id_text, key->secret_hash, bearer->secret.view())) {
    assert(state.cpu_pool && "the state has no CPU pool for the API-key hasher");
    const app::PasswordHasher& hasher = *state.auth.api_key_hasher;
    const std::string_view secret = bearer->secret.view();
    const std::string_view stored = key->secret_hash;
    SharedVerifies::Verify verify = [&] {
      return verify_on_pool(*state.cpu_pool, hasher, secret, stored);
    };
    std::optional<std::string> name;
    // With both a memo and shared verifies, `verify_name` may give a name under which concurrent
    // checks of the same key and secret share one hasher run; without a name the check runs alone.
    if (memo && state.api_key_verifies) name = memo->verify_name(key_id_text, stored, secret);
    app::PasswordHasher::VerifyResult verified = false;
    if (name) {
      verified = co_await state.api_key_verifies->run(std::move(*name), std::move(verify));
    } else {
      verified = co_await verify();
    }
    // Only a confirmed match is remembered, so a wrong secret or a hasher error is checked again
    // on the next request.
    if (verified && *verified && memo) {
      memo->remember(key_id_text, key->secret_hash, bearer->secret.view());
    }
    // The secret bytes are wiped as soon as the check ends, before any of the returns below.
    bearer->secret.wipe();
    // A hasher error, unlike a mismatch, fails closed with 500 and no denial record.
    if (!verified) {
      logging::error(kLogTarget, "verify del secret falló (fail-closed)",
                     {{"reason", verified.error().display()}});
      co_return refuse(ApiError::internal(), request_id);
    }
    if (!*verified) {
      co_await record_denial(state, record_id, path, "secret_mismatch", known);
      co_return refuse(ApiError::unauthenticated(kApiKeyInvalid, kMsgInvalid), request_id);
    }
  }
  // Covers the path where the memo matched and the block above never ran.
  bearer->secret.wipe();

  // now is read once and used for the expiry check, the stamp decision and the last-used stamp.
  const domain::Timestamp now = state.auth.clock->now();
  // Only Active passes. Disabled and Revoked both answer API_KEY_REVOKED, each recorded under its
  // own reason.
  switch (key->status) {
    case domain::ApiKeyStatus::Active: break;
    case domain::ApiKeyStatus::Disabled:
      co_await record_denial(state, record_id, path, "disabled", known);
      co_return refuse(ApiError::unauthenticated(kApiKeyRevoked, kMsgRevoked), request_id);
    case domain::ApiKeyStatus::Revoked:
      co_await record_denial(state, record_id, path, "revoked", known);
      co_return refuse(ApiError::unauthenticated(kApiKeyRevoked, kMsgRevoked), request_id);
    case domain::ApiKeyStatus::Expired:
      co_await record_denial(state, record_id, path, "expired", known);
      co_return refuse(ApiError::unauthenticated(kApiKeyExpired, kMsgExpired), request_id);
  }
  // A key still marked Active also expires by time, and expires_at equal to now already counts as
  // expired.
  if (key->expires_at && *key->expires_at <= now) {
    co_await record_denial(state, record_id, path, "expired", known);
    co_return refuse(ApiError::unauthenticated(kApiKeyExpired, kMsgExpired), request_id);
  }

  // With trusted_proxy_hops 0 this is the connection peer. An empty allow-list admits any address,
  // including none.
  const auto client_ip = client_ip_from_headers(req, state.console_policy.trusted_proxy_hops);
  if (!ip_allowlist_contains(client_ip, key->ip_allowlist)) {
    co_await record_denial(state, record_id, path, "ip_denied", known);
    co_return refuse(ApiError::ip_denied(), request_id);
  }

  // Counted per route template, not per raw path: varying an id in the path must not open a
  // fresh window.
  const auto* matched = req.extensions().get<MatchedPath>();
  // Without a matched route, the raw path becomes the limit key.
  const std::string route = matched ? matched->route_template : path;
  // Chat completions are skipped here because that pipeline applies the key's limit itself; a key
  // without rate_limit_rpm has no limit here.
  if (route != kChatCompletionsRoute && key->rate_limit_rpm) {
    // A stored limit of 0 or below becomes 1: for example, rpm -5 gives one request per 60-second
    // window.
    const auto limit = static_cast<std::uint32_t>(std::max(*key->rate_limit_rpm, 1));
    // The limit key joins "api_key", the key id and the route, so each route of a key has its own
    // counter.
    auto hit = co_await state.auth.rate_limiter->hit(
        app::auth_rate_limit_key("api_key", key->id.str(), route), limit, kKeyLimitWindowSecs);
    // A limiter error fails closed with 503 and, unlike the lookup and hasher errors, is recorded
    // as rate_limited.
    if (!hit) {
      logging::error(kRateLimitLogTarget, "rate-limit de API key falló (fail-closed)",
                     {{"reason", hit.error().message}, {"key_id", key->id.str()}, {"route", path}});
      co_await record_denial(state, record_id, path, "rate_limited", known);
      co_return refuse(rate_limit_unavailable(), request_id);
    }
    // Over the limit: the refusal carries the limiter's retry_after_secs.
    if (hit->limited()) {
      co_await record_denial(state, record_id, path, "rate_limited", known);
      co_return refuse(ApiError::rate_limited(hit->retry_after_secs), request_id);
    }
  }

  // The scopes are the record's own list: sharing it costs no copy.
  std::shared_ptr<const std::vector<std::string>> scopes(key, &key->scopes);
  // Handlers read this through `extract_authenticated_api_key` and `require_api_key_scope`.
  req.extensions().insert(AuthenticatedApiKey{key->id, key->organization_id, key->owner_user_id,
                                              std::move(scopes), key});
  // When the memo says no stamp is due, the request runs without touching last_used; with no memo,
  // every request stamps.
  if (memo && !memo->stamp_due(key_id_text, now)) co_return co_await inner(std::move(req));
  // The stamp runs beside the request instead of before it: it adds no round trip, and the
  // request still waits for it, so no stamp is lost with a finished request.
  using namespace boost::asio::experimental::awaitable_operators;
  // The && operator runs both concurrently and waits for both; the result is inner's response,
  // since the stamp yields no value.
  HttpResponse res = co_await (inner(std::move(req)) && touch_last_used(state, key->id, now));
  co_return res;
}

}  // namespace
}  // namespace api_key_auth_local

// Splits at the first dot, so further dots stay in the secret: "ak_x.a.b" gives prefix "ak_x" and
// secret "a.b".
BearerParseResult parse_bearer_api_key(const HttpHeaders& headers) {
  const auto bearer = bearer_token_from_headers(headers);
  if (!bearer) return std::unexpected(BearerProblem::Missing);
  const std::string_view token = *bearer;

  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::unexpected(BearerProblem::Malformed);
  const std::string_view secret = token.substr(dot + 1);
  const std::string_view prefix = token.substr(0, dot);
  // An empty secret or a prefix without "ak_" is Malformed rather than Missing, so `authenticate`
  // records it as a denial.
  if (secret.empty() || !prefix.starts_with("ak_")) {
    return std::unexpected(BearerProblem::Malformed);
  }
  // The secret is copied into SecretBytes so it can be wiped later; the prefix stays a plain
  // string for the lookup.
  return BearerApiKey{std::string(prefix), app::SecretBytes::copy_of(secret)};
}

bool ip_allowlist_contains(const std::optional<domain::IpAddress>& ip,
                           const std::vector<std::string>& allowlist) {
  // An empty list means no restriction, even when the client address is unknown.
  if (allowlist.empty()) return true;
  if (!ip) return false;
  // An IPv4-mapped address is compared as IPv4.
  const domain::IpAddress address = ip->unmapped();
  return std::ranges::any_of(allowlist, [&](const std::string& entry) {
    // Each entry is parsed on every call, and an entry that does not parse matches nothing.
    const auto network = domain::IpNetwork::parse(entry);
    return network && network->contains(address);
  });
}

// The closure owns state and inner; `authenticate` borrows both by reference for the life of each
// request.
Handler bearer_api_key_middleware(std::shared_ptr<const AppState> state, Handler inner) {
  // The layer lives as long as the router, so each call may borrow the state and `inner`.
  return [state = std::move(state), inner = std::move(inner)](HttpRequest req) {
    return api_key_auth_local::authenticate(*state, inner, std::move(req));
  };
}

// Scopes match by exact string in any order. An empty required list passes, and a key with null
// scopes holds none.
app::Awaitable<ScopeCheckResult> require_api_key_scope(const AppState& state,
                                                       std::optional<std::string> request_id,
                                                       std::string route_template,
                                                       const AuthenticatedApiKey& key,
                                                       std::vector<std::string_view> required) {
  const std::vector<std::string> none;
  const std::vector<std::string>& held = key.scopes ? *key.scopes : none;
  const bool all_held = std::ranges::all_of(required, [&](std::string_view scope) {
    return std::ranges::find(held, scope) != held.end();
  });
  if (all_held) co_return ScopeCheckResult{};
  // An empty request id is recorded as none, as `authenticate` does.
  if (request_id && request_id->empty()) request_id.reset();
  const api_key_auth_local::DenialTarget target{key.organization_id, key.key_id};
  co_await api_key_auth_local::record_denial(state, std::move(request_id),
                                             std::move(route_template), "scope_denied", target);
  co_return std::unexpected(ApiError::scope_denied());
}

std::expected<AuthenticatedApiKey, HttpResponse> extract_authenticated_api_key(
    const HttpRequest& req) {
  // Returns a copy whose shared pointers still share the scopes and the record with the request.
  if (const auto* key = req.extensions().get<AuthenticatedApiKey>()) return *key;
  // Reaching this means the route was not placed behind the API-key layer, so it is answered 500
  // rather than 401.
  logging::error(api_key_auth_local::kExtractorLogTarget,
                 "AuthenticatedApiKey ausente: ¿ruta sin bearer_api_key_middleware?");
  return std::unexpected(
      api_key_auth_local::refuse(ApiError::internal(), request_id_or_empty(req)));
}

}  // namespace kestro::api
