/*
 * HTTP handlers for the organization's users, each a thin shell around UserAdminService. A handler
 * takes the caller, parses the path, query or body, calls the service, and maps the result through
 * user_to_dto or the error through user_admin_api_error. A fresh service is built for each request
 * from the shared ports in AppState. E-mail validation happens here before the service sees the
 * address. Role and status strings are parsed here too, and unknown values are answered as field
 * errors.
 */
#include "api/routes/admin_access/user_routes.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/dto/list_queries.hpp"
#include "api/dto/org_requests.hpp"
#include "api/json/body.hpp"
#include "api/query_string.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "common/unicode.hpp"

namespace kestro::api {

using admin_access::ConsoleCaller;

namespace user_routes_local {
namespace {

// Page size when the query gives none; a requested size is clamped to 1 through 200.
constexpr std::uint32_t kDefaultPageSize = 50;
constexpr std::uint32_t kMaxPageSize = 200;

bool holds_white_space(std::string_view text) {
  // Steps by decoded code point, so multi-byte white space is caught, not only ASCII spaces.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = common::decode_code_point(text, pos);
    if (!decoded) return false;  // the JSON reader admits only UTF-8; nothing else reaches here
    if (common::is_white_space(decoded->code_point)) return true;
    pos += decoded->length;
  }
  return false;
}

}  // namespace
}  // namespace user_routes_local

std::expected<std::string, ApiError> validate_user_email(std::string_view email) {
  // Every failed rule gives the same message, so the answer does not say which rule broke.
  const auto invalid = [] {
    return std::unexpected(ApiError::invalid_field("email", "Email inválido."));
  };
  // Leading or trailing white space is refused rather than trimmed. A space before a@b trims to 3
  // bytes against 4 and fails.
  if (common::trim_white_space(email).size() != email.size()) return invalid();
  const std::size_t at = email.find('@');
  // Exactly one @ with text on both sides: @b, a@ and a@b@c all fail.
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return invalid();
  if (email.find('@', at + 1) != std::string_view::npos) return invalid();
  if (user_routes_local::holds_white_space(email)) return invalid();
  // Longer addresses exist nowhere and, far longer, overflow the e-mail index; U+0000 cannot be
  // stored at all.
  if (email.size() > kUserEmailLimit || admin_access::holds_nul(email)) return invalid();
  // Returned unchanged, with no lowercasing or trimming.
  return std::string(email);
}

UserDto user_to_dto(domain::User user, domain::Role role) {
  return UserDto{std::move(user.id), std::move(user.email), role,           user.status,
                 user.last_login_at, user.created_at,       user.updated_at};
}

app::UserAdminService user_admin_service(const AppState& state) {
  return app::UserAdminService(app::UserAdminService::Ports{
      state.auth.user_repo, state.auth.member_repo, state.auth.session_repo,
      state.auth.audit_sink, state.auth.security_sink, state.auth.password_hasher,
      state.auth.clock, state.capability_resolver, state.cpu_pool});
}

app::Awaitable<HttpResponse> list_users(std::shared_ptr<const AppState> state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto query = decode_query<CursorQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  // For example, limit=0 becomes 1, limit=500 becomes 200, and no limit gives 50.
  const std::uint32_t limit = std::clamp(query->limit.value_or(user_routes_local::kDefaultPageSize),
                                         std::uint32_t{1}, user_routes_local::kMaxPageSize);
  std::optional<domain::UserId> cursor;
  if (query->cursor) {
    // The cursor must parse as a user id, the same form next_cursor is written in below. A
    // malformed one is a 400 on cursor, not an empty page.
    auto parsed = domain::UserId::parse(*query->cursor);
    if (!parsed) co_return caller->fail(ApiError::invalid_field("cursor", "Cursor inválido."));
    cursor = std::move(*parsed);
  }

  app::UserAdminService service = user_admin_service(*state);
  auto page = co_await service.list_users(caller->user.organization_id, std::move(cursor), limit);
  if (!page) co_return caller->fail(admin_access::user_admin_api_error(page.error()));
  json::CursorList<UserDto> body;
  body.data.reserve(page->users.size());
  for (auto& u : page->users) body.data.push_back(user_to_dto(std::move(u.user), u.role));
  // next_cursor is left out when the service reports none, which marks the last page.
  if (page->next_cursor) body.next_cursor = page->next_cursor->str();
  co_return admin_access::json_answer(200, body);
}

app::Awaitable<HttpResponse> create_user(std::shared_ptr<const AppState> state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<CreateUserRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  // The e-mail's error wins over the role's.
  auto email = validate_user_email(body->email);
  if (!email) co_return caller->fail(std::move(email.error()));
  // The role is parsed only after the e-mail passes, so a body with both wrong reports only the
  // e-mail.
  const auto role = domain::Role::parse(body->role);
  if (!role) co_return caller->fail(ApiError::invalid_field("role", "Rol desconocido."));

  app::UserAdminService service = user_admin_service(*state);
  auto created = co_await service.create_user(caller->actor(), std::move(*email), *role);
  if (!created) co_return caller->fail(admin_access::user_admin_api_error(created.error()));
  // The temporary password leaves here once, in a body part that wipes itself.
  CreatedUserDto answer{user_to_dto(std::move(created->user), created->role),
                        json::SecretText(std::move(created->temporary_password))};
  co_return admin_access::json_answer(201, answer);
}

app::Awaitable<HttpResponse> get_user(std::shared_ptr<const AppState> state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto user_id = admin_access::path_id<domain::UserId>(req, "user_id");
  if (!user_id) co_return caller->fail(std::move(user_id.error()));
  app::UserAdminService service = user_admin_service(*state);
  auto found = co_await service.get_user(caller->user.organization_id, std::move(*user_id));
  if (!found) co_return caller->fail(admin_access::user_admin_api_error(found.error()));
  co_return admin_access::json_answer(200, user_to_dto(std::move(found->user), found->role));
}

app::Awaitable<HttpResponse> update_user(std::shared_ptr<const AppState> state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // The body is read before the path id here, so a bad body is reported ahead of a malformed id.
  auto body = co_await admin_access::read_json_request<UpdateUserRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  auto user_id = admin_access::path_id<domain::UserId>(req, "user_id");
  if (!user_id) co_return caller->fail(std::move(user_id.error()));

  // The caller's id travels with the command; the rules on who may change whom are left to the
  // service.
  app::UserUpdateCommand command{caller->user.organization_id, caller->user.user_id,
                                 std::move(*user_id)};
  // An absent role or status leaves that command field unset. A present but unknown value fails
  // before the service is called.
  if (body->role) {
    command.role = domain::Role::parse(*body->role);
    if (!command.role) co_return caller->fail(ApiError::invalid_field("role", "Rol desconocido."));
  }
  if (body->status) {
    command.status = domain::UserStatus::parse(*body->status);
    if (!command.status) {
      co_return caller->fail(ApiError::invalid_field("status", "Estado desconocido."));
    }
  }
  // The request id rides on the command so the service's audit entries can carry it.
  command.request_id = caller->request_id.value;

  app::UserAdminService service = user_admin_service(*state);
  auto updated = co_await service.apply_user_update(std::move(command));
  if (!updated) co_return caller->fail(admin_access::user_admin_api_error(updated.error()));
  co_return admin_access::json_answer(200, user_to_dto(std::move(updated->user), updated->role));
}

app::Awaitable<HttpResponse> delete_user(std::shared_ptr<const AppState> state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto user_id = admin_access::path_id<domain::UserId>(req, "user_id");
  if (!user_id) co_return caller->fail(std::move(user_id.error()));
  app::UserAdminService service = user_admin_service(*state);
  auto deleted = co_await service.delete_user(caller->actor(), std::move(*user_id));
  if (!deleted) co_return caller->fail(admin_access::user_admin_api_error(deleted.error()));
  // Success answers 204 with no body.
  co_return HttpResponse::empty(204);
}

app::Awaitable<HttpResponse> transfer_ownership_route(std::shared_ptr<const AppState> state,
                                                      HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto user_id = admin_access::path_id<domain::UserId>(req, "user_id");
  if (!user_id) co_return caller->fail(std::move(user_id.error()));
  app::UserAdminService service = user_admin_service(*state);
  auto done = co_await service.transfer_ownership(caller->actor(), std::move(*user_id));
  if (!done) co_return caller->fail(admin_access::user_admin_api_error(done.error()));
  // The answer carries both owner ids and the transfer time reported by the service.
  const OwnershipTransferDto answer{done->previous_owner_id.str(), done->new_owner_id.str(),
                                    done->transferred_at};
  co_return admin_access::json_answer(200, answer);
}

}  // namespace kestro::api
