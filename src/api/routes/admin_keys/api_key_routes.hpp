#pragma once

// The API keys of the caller's organization:
//   GET    /v1/admin/api-keys                         list, newest first, by cursor
//   POST   /v1/admin/api-keys                         create; the token is shown once
//   GET    /v1/admin/api-keys/{api_key_id}            read
//   PATCH  /v1/admin/api-keys/{api_key_id}            label, scopes, allow-list, tier, limit, status
//   DELETE /v1/admin/api-keys/{api_key_id}            revoke
//   POST   /v1/admin/api-keys/{api_key_id}/rotate     new prefix and secret, shown once
// A malformed id and another organization's key answer 404 like a missing one. Rotation,
// revocation and updates drop the key from the verified-key memo, so they act on the next request.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "api/app_state.hpp"
#include "api/dto/org_responses.hpp"
#include "api/http/http_request.hpp"
#include "api/http/http_response.hpp"
#include "api/http_errors.hpp"
#include "application/usecases/admin/api_keys.hpp"
#include "domain/api_key.hpp"

namespace kestro::api {

// Trimmed of white space; empty is no tier; else exactly a tier word, or 400 on `max_tier`.
std::expected<std::optional<std::string>, ApiError> normalize_max_tier(
    const std::optional<std::string>& tier);

// Whether `text` is what a `cidr` column takes: an IPv4 or IPv6 address, optionally with a
// prefix length, and no bit set to the right of the prefix.
bool is_cidr_text(std::string_view text);

ApiKeyDto api_key_to_dto(domain::ApiKey key);

// The answer of each error kind; PrefixCollision and Backend are logged here.
ApiError api_key_admin_api_error(const app::ApiKeyAdminError& error);

app::Awaitable<HttpResponse> list_api_keys(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> create_api_key(std::shared_ptr<const AppState> state,
                                            HttpRequest req);
app::Awaitable<HttpResponse> get_api_key(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> update_api_key(std::shared_ptr<const AppState> state,
                                            HttpRequest req);
app::Awaitable<HttpResponse> delete_api_key(std::shared_ptr<const AppState> state,
                                            HttpRequest req);
app::Awaitable<HttpResponse> rotate_api_key(std::shared_ptr<const AppState> state,
                                            HttpRequest req);

}  // namespace kestro::api
