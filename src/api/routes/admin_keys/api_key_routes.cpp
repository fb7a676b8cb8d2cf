/*
 * Serves the admin API key endpoints: list with cursor paging, create, read, update, revoke and
 * rotate. Handlers resolve the console caller and check the request locally. They then either read
 * the key store directly or call the application's key use cases through the ports built by
 * ports_of. Every use case error becomes an API error through api_key_admin_api_error, and store
 * errors are first converted to that error type. After a successful update, revoke or rotate, the
 * key's entry is removed from the verified key memo when one is configured.
 */
#include "api/routes/admin_keys/api_key_routes.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/dto/list_queries.hpp"
#include "api/dto/org_requests.hpp"
#include "api/json/body.hpp"
#include "api/middleware/verified_key_memo.hpp"
#include "api/query_string.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "application/usecases/admin/admin_error_mapping.hpp"
#include "common/unicode.hpp"
#include "domain/net.hpp"
#include "logging/log.hpp"

namespace kestro::api {

using admin_access::ConsoleCaller;

namespace api_key_routes_local {
namespace {

// Default page size for list_api_keys; kMaxPageSize caps the requested limit.
constexpr std::uint32_t kDefaultPageSize = 50;
constexpr std::uint32_t kMaxPageSize = 200;

constexpr std::string_view kUnsupportedCreate = "Campo no soportado en Fase 1; usar `rpm_limit`.";
constexpr std::string_view kUnsupportedUpdate = "Campo no soportado en Fase 1.";
constexpr std::string_view kEmptyLabel = "El label no puede estar vacío.";
constexpr std::string_view kBadNetwork = "ip_allowlist contiene una red inválida.";
constexpr std::string_view kBadRpm = "rpm_limit debe ser mayor que cero.";

// An id that does not parse, or a missing path parameter, answers as not found rather than as an
// invalid field.
std::expected<domain::ApiKeyId, ApiError> path_key_id(const HttpRequest& req) {
  auto parsed = domain::ApiKeyId::parse(req.path_param("api_key_id").value_or(""));
  if (!parsed) return std::unexpected(admin_access::resource_not_found());
  return std::move(*parsed);
}

// Bundles references to the key store, audit sink, hasher and clock with the CPU pool pointer. All
// of them point into state, which must outlive the use case call.
app::ApiKeyAdminPorts ports_of(const AppState& state) {
  return app::ApiKeyAdminPorts{*state.api_keys, *state.auth.audit_sink,
                               *state.auth.api_key_hasher, *state.auth.clock,
                               state.cpu_pool.get()};
}

// Does nothing when no memo is configured; otherwise it removes the memo's entry for this key id.
void forget_verified(const AppState& state, const domain::ApiKeyId& id) {
  if (state.api_key_memo) state.api_key_memo->forget(id.view());
}

// True when any text holds a NUL character; an empty list gives false.
bool any_nul(const std::vector<std::string>& texts) {
  return std::ranges::any_of(texts, [](const std::string& t) { return admin_access::holds_nul(t); });
}

// What the store would refuse, checked before it is asked: text it cannot hold, networks that
// are not `cidr` text, a limit that is not positive.
std::optional<ApiError> check_storable(const std::optional<std::string>& label,
                                       const std::optional<std::vector<std::string>>& scopes,
                                       const std::optional<std::vector<std::string>>& networks,
                                       const std::optional<std::int32_t>& rpm_limit) {
  // Checks run in the order label, scopes, networks, rate limit, and the first problem is
  // reported. Absent fields are not checked.
  if (label && admin_access::holds_nul(*label)) {
    return ApiError::unsupported_character("label");
  }
  if (scopes && any_nul(*scopes)) return ApiError::unsupported_character("scopes");
  // Every network must pass is_cidr_text; an empty list passes.
  if (networks && !std::ranges::all_of(*networks, is_cidr_text)) {
    return ApiError::invalid_field("ip_allowlist", kBadNetwork);
  }
  // A rate limit of 0 or below is refused; an absent one is not checked.
  if (rpm_limit && *rpm_limit <= 0) return ApiError::invalid_field("rpm_limit", kBadRpm);
  return std::nullopt;
}

}  // namespace
}  // namespace api_key_routes_local

// An absent or blank tier gives no tier. Otherwise the trimmed text must parse as a model tier and
// is returned trimmed, so " fast " becomes "fast". The trimmed input text is kept, not a form
// produced by the parser.
std::expected<std::optional<std::string>, ApiError> normalize_max_tier(
    const std::optional<std::string>& tier) {
  if (!tier) return std::nullopt;
  const std::string_view trimmed = common::trim_white_space(*tier);
  if (trimmed.empty()) return std::nullopt;
  if (!domain::ModelTier::parse(trimmed)) {
    return std::unexpected(ApiError::invalid_field(
        "max_tier", "Tier inválido. Esperado: basic | fast | balanced | deep."));
  }
  return std::string(trimmed);
}

bool is_cidr_text(std::string_view text) {
  const auto slash = text.find('/');
  std::optional<domain::IpNetwork> network;
  if (slash == std::string_view::npos) {
    auto address = domain::IpAddress::parse(text);
    if (!address) return false;
    network = domain::IpNetwork{*address, static_cast<std::uint8_t>(address->is_v6 ? 128 : 32)};
  } else {
    network = domain::IpNetwork::parse(text);
    if (!network) return false;
  }
  // Address width in bytes, 16 for IPv6 and 4 for IPv4, so the loop runs up to bit 128 or bit 32.
  const unsigned width = network->address.is_v6 ? 16 : 4;
  for (unsigned bit = network->prefix_len; bit < width * 8; ++bit) {
    if (network->address.bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
  }
  return true;
}

// The stored expiry is reported with offset 0; create_api_key replaces it with the offset the
// client sent.
ApiKeyDto api_key_to_dto(domain::ApiKey key) {
  std::optional<json::OffsetTime> expires_at;
  if (key.expires_at) expires_at = json::OffsetTime{*key.expires_at, 0};
  return ApiKeyDto{std::move(key.id),        std::move(key.label),        std::move(key.prefix),
                   std::move(key.scopes),    std::move(key.ip_allowlist), std::move(key.max_tier),
                   key.rate_limit_rpm,       key.status,                  expires_at,
                   key.last_used_at,         key.created_at};
}

// PrefixCollision and Backend are logged before answering internal, Backend with the error detail.
// SecretHash and RandomSource answer internal without a log entry.
ApiError api_key_admin_api_error(const app::ApiKeyAdminError& error) {
  using Kind = app::ApiKeyAdminError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return admin_access::resource_not_found();
    case Kind::EmptyPatch:
      return ApiError::invalid_field("body",
                                     "El patch no contiene cambios. Enviá al menos un campo.");
    case Kind::StatusNotAllowed:
      return ApiError::invalid_field(
          "status", "Sólo se acepta `active` o `disabled`. Para revocar usar DELETE.");
    case Kind::PrefixCollision:
      logging::error(admin_access::kLogTarget,
                     "colisión persistente de prefix de API key tras reintentos");
      return ApiError::internal();
    case Kind::SecretHash:
    case Kind::RandomSource: return ApiError::internal();
    case Kind::Backend:
      logging::error(admin_access::kLogTarget, "api_key backend error",
                     {{"reason", error.detail}});
      return ApiError::internal();
  }
  // All kinds return above; a value outside the enumeration makes this undefined behaviour.
  std::unreachable();
}

app::Awaitable<HttpResponse> list_api_keys(std::shared_ptr<const AppState> state,
                                           HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto query = decode_query<CursorQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  // A present cursor must parse as a key id; an absent one is passed to the store as no cursor.
  std::optional<domain::ApiKeyId> cursor;
  if (query->cursor) {
    auto parsed = domain::ApiKeyId::parse(*query->cursor);
    if (!parsed) co_return caller->fail(ApiError::invalid_field("cursor", "Cursor inválido."));
    cursor = std::move(*parsed);
  }
  const std::uint32_t limit =
      std::clamp(query->limit.value_or(api_key_routes_local::kDefaultPageSize), std::uint32_t{1},
                 api_key_routes_local::kMaxPageSize);

  // One row more than the page is requested, so the store's answer shows whether another page
  // exists; with kMaxPageSize at 200 the request is at most 201.
  auto keys = co_await state->api_keys->list_by_org(caller->user.organization_id,
                                                    std::move(cursor), limit + 1);
  if (!keys) {
    co_return caller->fail(api_key_admin_api_error(
        app::admin_error_from_repository<app::ApiKeyAdminError>(keys.error())));
  }
  json::CursorPage<ApiKeyDto> page;
  // Example: with limit 50 and 51 rows returned, rows past the 50th are erased, has_more is set
  // and next_cursor is the 50th key's id. With 50 rows or fewer, has_more and next_cursor keep
  // their defaults.
  if (keys->size() > limit) {
    keys->erase(keys->begin() + limit, keys->end());
    page.has_more = true;
    page.next_cursor = keys->back().id.str();
  }
  page.data.reserve(keys->size());
  for (auto& k : *keys) page.data.push_back(api_key_to_dto(std::move(k)));
  co_return admin_access::json_answer(200, page);
}

app::Awaitable<HttpResponse> create_api_key(std::shared_ptr<const AppState> state,
                                            HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<CreateApiKeyRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));

  if (common::trim_white_space(body->label).empty()) {
    co_return caller->fail(ApiError::invalid_field("label", api_key_routes_local::kEmptyLabel));
  }
  // An environment sent as an empty string is accepted as if it were absent; any other text is
  // refused.
  if (body->environment && !body->environment->empty()) {
    co_return caller->fail(ApiError::invalid_field(
        "environment", "Campo no soportado en Fase 1; omitilo del request."));
  }
  // Any present rpd_limit or tpm_limit, zero included, is refused; only rpm_limit is taken.
  if (body->rpd_limit)
    co_return caller->fail(
        ApiError::invalid_field("rpd_limit", api_key_routes_local::kUnsupportedCreate));
  if (body->tpm_limit)
    co_return caller->fail(
        ApiError::invalid_field("tpm_limit", api_key_routes_local::kUnsupportedCreate));
  std::optional<domain::RoutingMode> mode;
  if (body->mode) {
    // An unparseable mode is refused, and the sent text is echoed in the message.
    mode = domain::RoutingMode::parse(*body->mode);
    if (!mode) {
      co_return caller->fail(ApiError::invalid_field_owned(
          "mode", "Mode inválido: " + *body->mode + ". Esperado: local | cloud | auto."));
    }
  }
  auto tier = normalize_max_tier(body->max_tier);
  if (!tier) co_return caller->fail(std::move(tier.error()));
  // This runs after the mode and tier checks, so problems with those are reported first.
  if (auto refused = api_key_routes_local::check_storable(body->label, body->scopes,
                                                          body->ip_allowlist, body->rpm_limit)) {
    co_return caller->fail(std::move(*refused));
  }

  // Without an expiry, expires_at stays absent and the offset stays 0.
  std::optional<domain::Timestamp> expires_at;
  std::int32_t offset = 0;
  if (body->expires_at) {
    expires_at = body->expires_at->at;
    offset = body->expires_at->offset_seconds;
  }
  // The actor is taken from the caller, not from the body.
  app::CreateApiKeyCommand cmd{.actor = caller->actor(),
                               .label = std::move(body->label),
                               .scopes = std::move(body->scopes),
                               .ip_allowlist = std::move(body->ip_allowlist),
                               .max_tier = std::move(*tier),
                               .rpm_limit = body->rpm_limit,
                               .expires_at = expires_at,
                               .expires_offset_seconds = offset,
                               .mode = mode};
  auto created =
      co_await app::create_api_key(api_key_routes_local::ports_of(*state), std::move(cmd));
  if (!created) co_return caller->fail(api_key_admin_api_error(created.error()));
  // The use case's token is wrapped in SecretText for this answer; the get and list answers carry
  // no token.
  ApiKeyCreatedDto answer{api_key_to_dto(std::move(created->key)),
                          json::SecretText(std::move(created->token))};
  // The answer echoes the expiry in the offset it was sent with.
  if (body->expires_at) answer.api_key.expires_at = *body->expires_at;
  co_return admin_access::json_answer(201, answer);
}

app::Awaitable<HttpResponse> get_api_key(std::shared_ptr<const AppState> state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = api_key_routes_local::path_key_id(req);
  if (!id) co_return caller->fail(std::move(id.error()));
  auto found = co_await state->api_keys->find(caller->user.organization_id, std::move(*id));
  if (!found) {
    co_return caller->fail(api_key_admin_api_error(
        app::admin_error_from_repository<app::ApiKeyAdminError>(found.error())));
  }
  if (!*found) co_return caller->fail(admin_access::resource_not_found());
  co_return admin_access::json_answer(200, api_key_to_dto(std::move(**found)));
}

app::Awaitable<HttpResponse> update_api_key(std::shared_ptr<const AppState> state,
                                            HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<UpdateApiKeyRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  auto id = api_key_routes_local::path_key_id(req);
  if (!id) co_return caller->fail(std::move(id.error()));

  if (body->rpd_limit)
    co_return caller->fail(
        ApiError::invalid_field("rpd_limit", api_key_routes_local::kUnsupportedUpdate));
  if (body->tpm_limit)
    co_return caller->fail(
        ApiError::invalid_field("tpm_limit", api_key_routes_local::kUnsupportedUpdate));
  // Only the exact strings active and disabled are accepted. Anything else, including other key
  // states, is refused here before the use case runs.
  std::optional<domain::ApiKeyStatus> status;
  if (body->status) {
    if (*body->status == "active") status = domain::ApiKeyStatus::Active;
    if (*body->status == "disabled") status = domain::ApiKeyStatus::Disabled;
    if (!status) {
      co_return caller->fail(ApiError::invalid_field_owned(
          "status", "Status inválido: " + *body->status + ". Esperado: active | disabled."));
    }
  }
  // An absent or blank max_tier leaves the patch member unset.
  auto tier = normalize_max_tier(body->max_tier);
  if (!tier) co_return caller->fail(std::move(tier.error()));
  // A blank label is refused as at creation.
  if (body->label && common::trim_white_space(*body->label).empty()) {
    co_return caller->fail(ApiError::invalid_field("label", api_key_routes_local::kEmptyLabel));
  }
  if (auto refused = api_key_routes_local::check_storable(body->label, body->scopes,
                                                          body->ip_allowlist, body->rpm_limit)) {
    co_return caller->fail(std::move(*refused));
  }

  app::ApiKeyPatch patch{.label = std::move(body->label),
                         .scopes = std::move(body->scopes),
                         .ip_allowlist = std::move(body->ip_allowlist),
                         .max_tier = std::move(*tier),
                         .rate_limit_rpm = body->rpm_limit,
                         .status = status};
  // The id is copied because *id is moved into the use case, and the memo entry is removed
  // afterwards using this copy.
  const domain::ApiKeyId key_id = *id;
  auto updated = co_await app::apply_api_key_update(
      api_key_routes_local::ports_of(*state), caller->actor(), std::move(*id), std::move(patch));
  if (!updated) co_return caller->fail(api_key_admin_api_error(updated.error()));
  // The memo entry is removed only after the update succeeds; a failed update leaves it in place.
  api_key_routes_local::forget_verified(*state, key_id);
  co_return admin_access::json_answer(200, api_key_to_dto(std::move(*updated)));
}

app::Awaitable<HttpResponse> delete_api_key(std::shared_ptr<const AppState> state,
                                            HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = api_key_routes_local::path_key_id(req);
  if (!id) co_return caller->fail(std::move(id.error()));
  const domain::ApiKeyId key_id = *id;
  // Revocation goes through the use case. On success the memo entry is removed and 204 is returned
  // with no body.
  auto revoked = co_await app::revoke_api_key(api_key_routes_local::ports_of(*state),
                                              caller->actor(), std::move(*id));
  if (!revoked) co_return caller->fail(api_key_admin_api_error(revoked.error()));
  api_key_routes_local::forget_verified(*state, key_id);
  co_return HttpResponse::empty(204);
}

app::Awaitable<HttpResponse> rotate_api_key(std::shared_ptr<const AppState> state,
                                            HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = api_key_routes_local::path_key_id(req);
  if (!id) co_return caller->fail(std::move(id.error()));
  const domain::ApiKeyId key_id = *id;
  auto rotated = co_await app::rotate_api_key(api_key_routes_local::ports_of(*state),
                                              caller->actor(), std::move(*id));
  // On success the memo entry for the key id is removed, and the answer carries the key with its
  // new token, with status 200 rather than create's 201.
  if (!rotated) co_return caller->fail(api_key_admin_api_error(rotated.error()));
  api_key_routes_local::forget_verified(*state, key_id);
  ApiKeyCreatedDto answer{api_key_to_dto(std::move(rotated->key)),
                          json::SecretText(std::move(rotated->token))};
  co_return admin_access::json_answer(200, answer);
}

}  // namespace kestro::api
