#pragma once

// A route's JSON request body, read with the rejections every JSON route shares: a content type
// that is not JSON, a body over the limit, text that is not JSON of T's shape.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "api/http/http_request.hpp"
#include "api/http_errors.hpp"
#include "api/json/body.hpp"
#include "application/ports/async.hpp"

namespace kestro::api::json {

template <typename T>
app::Awaitable<std::expected<T, ApiError>> read_json_request(HttpRequest& req) {
  const auto content_type = req.headers().get("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    co_return std::unexpected(json_rejection_error(JsonRejection::MissingContentType));
  }
  auto body = co_await req.read_body(kBodyLimit);
  if (!body) co_return std::unexpected(json_rejection_error(JsonRejection::BodyNotRead));
  co_return read_json_body<T>(content_type, *body);
}

}  // namespace kestro::api::json
