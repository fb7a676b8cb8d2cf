#pragma once

// What every handler of the organization, catalogue, capability and user routes takes from the
// request before its own checks: the caller and the request id, and the JSON body.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "api/http/http_request.hpp"
#include "api/http/http_response.hpp"
#include "api/json/body.hpp"
#include "api/json/request_body.hpp"
#include "api/middleware/console_session.hpp"
#include "api/middleware/correlation_id.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "application/usecases/admin/actor_context.hpp"

namespace kestro::api::admin_access {

struct ConsoleCaller {
  AuthenticatedUser user;
  RequestCorrelationId request_id;

  // The error answer carrying this request's id.
  HttpResponse fail(ApiError error) const { return respond_error(std::move(error), request_id); }

  // Who the audit entries of this request name.
  app::AdminActorContext actor() const {
    return app::AdminActorContext::create(user.user_id, user.organization_id, request_id.value);
  }
};

// The id in the path parameter `name`; a malformed one answers as an unknown resource, before
// any lookup.
template <typename Id>
std::expected<Id, ApiError> path_id(const HttpRequest& req, std::string_view name) {
  auto parsed = Id::parse(req.path_param(name).value_or(""));
  if (!parsed) return std::unexpected(resource_not_found());
  return std::move(*parsed);
}

// The session layer's user and the correlation id, or the 500 for a route the layer let through
// without a session.
std::expected<ConsoleCaller, HttpResponse> extract_caller(const HttpRequest& req);

// True when some text of the value, member names included, holds U+0000: PostgreSQL text and
// jsonb cannot store it.
bool holds_nul(const boost::json::value& value);
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
bool holds_nul(const std::vector<std::string>& texts);
// True when UTF-8 `text` holds a control character (U+0000 to U+001F, U+007F, U+0080 to U+009F).
bool holds_control_character(std::string_view text);

using json::read_json_request;

// The 200 or 201 JSON answer.
template <typename T>
HttpResponse json_answer(std::uint16_t status, const T& body) {
  return HttpResponse::from_plain(json::json_response(status, body));
}

}  // namespace kestro::api::admin_access
