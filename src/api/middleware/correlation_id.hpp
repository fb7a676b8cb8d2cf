#pragma once

// The request id: adopted from the client's x-request-id when acceptable, generated (a UUIDv7)
// otherwise, attached to the request as RequestCorrelationId before any authentication or
// handler runs, and carried by every error answer. Three layers, in the order a request passes
// them: assign_request_id (fills a missing header), echo_request_id (copies the header to the
// response), correlation_id (decides the id and attaches it).

#include <optional>
#include <string>
#include <string_view>

#include "api/http/handler.hpp"
#include "api/http_errors.hpp"

namespace kestro::api {

inline constexpr std::string_view kRequestIdHeader = "x-request-id";
inline constexpr std::size_t kMaxRequestIdLength = 128;

// The request id of this request; one per request.
struct RequestCorrelationId {
  std::string value;
};

// A fresh UUIDv7 in its 36-character lower-case form; later calls compare greater. Any thread.
std::string new_request_id();

// The first x-request-id value, trimmed, when it is 1 to 128 characters of letters, digits and
// "+-./:=@_"; otherwise nullopt.
std::optional<std::string> validate_request_id(const HttpHeaders& headers);

Handler assign_request_id(Handler inner);
Handler echo_request_id(Handler inner);
Handler correlation_id(Handler inner);

// The attached id, or nullptr when no correlation_id layer ran.
const RequestCorrelationId* find_correlation_id(const HttpRequest& req);
// The attached id text, or the empty text (what request layers use when it is missing).
std::string request_id_or_empty(const HttpRequest& req);

// The error answer with the request id in body and header.
HttpResponse respond_error(ApiError error, const RequestCorrelationId& id);
// The same for an error and an owned id, as a handler holds them after a body rejection.
HttpResponse respond_rejection(std::pair<ApiError, std::string> rejection);
// What a handler answers when a request extension it needs is missing (a wiring bug).
HttpResponse missing_extension_response(std::string_view type_name);

}  // namespace kestro::api
