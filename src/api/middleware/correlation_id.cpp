/*
 * Decides the one request id each request carries and shapes the error answers around it.
 * assign_request_id puts a generated id into a missing x-request-id header, echo_request_id copies
 * that header onto the response, and correlation_id validates the header and attaches the id as a
 * RequestCorrelationId extension, generating a fresh one when the client's value is refused.
 * Handlers and later layers read it back through find_correlation_id or request_id_or_empty.
 */
#include "api/middleware/correlation_id.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "domain/ids.hpp"
#include "logging/log.hpp"

namespace kestro::api {

namespace correlation_id_local {
namespace {

bool is_accepted_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("+-./:=@_").find(c) != std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

app::Awaitable<HttpResponse> echo_call(const Handler& inner, HttpRequest req) {
  std::optional<std::string> remembered;
  // The header value is copied before the request is moved into the inner handler, after which req
  // can no longer be read.
  if (auto value = req.headers().get(kRequestIdHeader)) remembered = std::string(*value);
  HttpResponse res = co_await inner(std::move(req));
  // A request-id header the inner handler set on its own response is kept as it is.
  if (remembered && !res.headers.contains(kRequestIdHeader)) {
    res.headers.set(std::string(kRequestIdHeader), std::move(*remembered));
  }
  co_return res;
}

}  // namespace
}  // namespace correlation_id_local

std::string new_request_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto bytes = domain::next_uuid_v7();
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 16 bytes make 32 hex
    // digits plus 4 hyphens, the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

std::optional<std::string> validate_request_id(const HttpHeaders& headers) {
  const auto raw = headers.get(kRequestIdHeader);
  if (!raw) return std::nullopt;
  for (char c : *raw) {
    const auto b = static_cast<unsigned char>(c);
    // Any byte other than visible ASCII, space or tab refuses the whole value before trimming, so
    // such bytes cannot hide at either end.
    if (!(b == ' ' || b == '\t' || (b >= 0x21 && b <= 0x7e))) return std::nullopt;
  }
  std::string_view value = *raw;
  while (!value.empty() && correlation_id_local::is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && correlation_id_local::is_blank(value.back())) value.remove_suffix(1);
  // Length is measured after trimming: 130 characters with two leading spaces leave 128 and pass,
  // and an all-blank value becomes empty and is refused.
  if (value.empty() || value.size() > kMaxRequestIdLength) return std::nullopt;
  for (char c : value) {
    if (!correlation_id_local::is_accepted_char(c)) return std::nullopt;
  }
  return std::string(value);
}

Handler assign_request_id(Handler inner) {
  return [inner = std::move(inner)](HttpRequest req) {
    if (!req.headers().contains(kRequestIdHeader)) {
      req.headers().set(std::string(kRequestIdHeader), new_request_id());
    }
    return inner(std::move(req));
  };
}

Handler echo_request_id(Handler inner) {
  return [inner = std::move(inner)](HttpRequest req) {
    return correlation_id_local::echo_call(inner, std::move(req));
  };
}

Handler correlation_id(Handler inner) {
  return [inner = std::move(inner)](HttpRequest req) {
    auto id = validate_request_id(req.headers());
    // When assign_request_id ran first, its generated UUID passes validation (hex digits and
    // hyphens, 36 characters), so the attached id matches the echoed header.
    req.extensions().insert(RequestCorrelationId{id ? std::move(*id) : new_request_id()});
    return inner(std::move(req));
  };
}

const RequestCorrelationId* find_correlation_id(const HttpRequest& req) {
  return req.extensions().get<RequestCorrelationId>();
}

std::string request_id_or_empty(const HttpRequest& req) {
  const auto* id = find_correlation_id(req);
  return id ? id->value : std::string();
}

HttpResponse respond_error(ApiError error, const RequestCorrelationId& id) {
  return HttpResponse::from_plain(api_error_response(std::move(error), id.value));
}

HttpResponse respond_rejection(std::pair<ApiError, std::string> rejection) {
  return HttpResponse::from_plain(
      api_error_response(std::move(rejection.first), std::move(rejection.second)));
}

HttpResponse missing_extension_response(std::string_view type_name) {
  logging::error("http.server", "request extension missing", {{"type", type_name}});
  return HttpResponse::with_body(500, kPlainTextContentType,
                                 "Missing request extension: " + std::string(type_name));
}

}  // namespace kestro::api
