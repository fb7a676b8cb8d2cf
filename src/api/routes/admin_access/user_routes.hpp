#pragma once

// The members of the caller's organization:
//   GET    /v1/admin/users                                 list, newest first, by cursor
//   POST   /v1/admin/users                                 create, invited, temporary password
//   GET    /v1/admin/users/{user_id}                       read
//   PATCH  /v1/admin/users/{user_id}                       role and status
//   DELETE /v1/admin/users/{user_id}                       soft delete, sessions revoked
//   POST   /v1/admin/users/{user_id}/transfer-ownership    the owner hands its role over
// A malformed id and another organization's user answer 404 like a missing one.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "api/dto/org_responses.hpp"
#include "api/http/http_request.hpp"
#include "api/http/http_response.hpp"
#include "api/http_errors.hpp"
#include "application/usecases/admin/users.hpp"
#include "domain/user.hpp"

namespace kestro::api {

// The longest e-mail address (RFC 5321), in bytes.
inline constexpr std::size_t kUserEmailLimit = 254;

// The address unchanged (not trimmed, not folded), or 400 "Email inválido." with param "email":
// white space at either end or anywhere inside, no "@" with a byte on each side, a second "@",
// more than 254 bytes or a U+0000.
std::expected<std::string, ApiError> validate_user_email(std::string_view email);

UserDto user_to_dto(domain::User user, domain::Role role);

// The use case over the state's handles, for one request.
app::UserAdminService user_admin_service(const AppState& state);

app::Awaitable<HttpResponse> list_users(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> create_user(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> get_user(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> update_user(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> delete_user(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> transfer_ownership_route(std::shared_ptr<const AppState> state,
                                                      HttpRequest req);

}  // namespace kestro::api
