/*
 * Adds CORS headers to answers and answers preflight requests itself. cors wraps the inner
 * handler: a preflight (OPTIONS carrying access-control-request-method) gets an empty 200 from
 * preflight_answer and never reaches the inner handler, while every other request goes through
 * cors_call. Both paths pick the allow-origin value with allowed_origin from one shared
 * CorsSettings, whose empty origin list is the permissive setting.
 */
#include "api/middleware/cors.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/http_errors.hpp"

namespace kestro::api {

namespace cors_local {
namespace {

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlank);
  return s.substr(first, last - first + 1);
}

// The access-control-allow-origin value for this request, if any.
std::optional<std::string> allowed_origin(const CorsSettings& settings, const HttpRequest& req) {
  // The permissive setting answers "*" whether or not the request has an origin header.
  if (settings.is_permissive()) return std::string("*");
  const auto origin = req.headers().get("origin");
  if (!origin) return std::nullopt;
  // The match is exact: an origin that differs from a listed one only in letter case or a trailing
  // slash is not listed.
  const bool listed = std::find(settings.origins.begin(), settings.origins.end(), *origin) !=
                      settings.origins.end();
  if (!listed) return std::nullopt;
  return std::string(*origin);
}

HttpResponse preflight_answer(const CorsSettings& settings, const HttpRequest& req) {
  HttpResponse res = HttpResponse::empty(200);
  if (auto origin = allowed_origin(settings, req)) {
    res.headers.set("access-control-allow-origin", std::move(*origin));
  }
  // vary is added even when no origin matched, because the answer depends on these request headers
  // either way.
  res.headers.append("vary", std::string(kVary));
  res.headers.set("access-control-allow-methods", "*");
  res.headers.set("access-control-allow-headers", "*");
  return res;
}

// Wraps an already built response so both branches of the cors lambda return the same awaitable
// type.
app::Awaitable<HttpResponse> ready(HttpResponse res) { co_return res; }

app::Awaitable<HttpResponse> cors_call(const CorsSettings& settings, const Handler& inner,
                                       HttpRequest req) {
  // Decided before req is moved into the inner handler.
  auto origin = allowed_origin(settings, req);
  HttpResponse res = co_await inner(std::move(req));
  if (origin) res.headers.set("access-control-allow-origin", std::move(*origin));
  res.headers.append("vary", std::string(kVary));
  if (settings.is_permissive()) res.headers.set("access-control-expose-headers", "*");
  co_return res;
}

}  // namespace
}  // namespace cors_local

std::vector<std::string> parse_cors_origins(std::string_view text) {
  std::vector<std::string> origins;
  std::size_t start = 0;
  // The <= lets the piece after the last comma be handled too: "a, ,b," yields pieces "a", "", "b"
  // and "" and keeps ["a", "b"]; empty text yields one empty piece and no origins.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = cors_local::trim(text.substr(start, comma - start));
    if (!piece.empty() && is_valid_header_value(piece)) origins.emplace_back(piece);
    start = comma + 1;
  }
  return origins;
}

std::expected<CorsSettings, std::string> cors_settings(const std::optional<std::string>& value) {
  CorsSettings settings;
  // An unset variable, or one whose pieces are all dropped, leaves the list empty, which is the
  // permissive setting.
  settings.origins = parse_cors_origins(value.value_or(std::string()));
  if (std::find(settings.origins.begin(), settings.origins.end(), "*") != settings.origins.end()) {
    return std::unexpected(
        std::string(kCorsOriginsVariable) +
        " no puede contener \"*\"; para permitir cualquier origen fuera de producción deje la "
        "variable sin definir");
  }
  return settings;
}

Handler cors(CorsSettings settings, Handler inner) {
  // Held through a shared_ptr so every copy of the returned handler uses one settings object.
  auto shared = std::make_shared<const CorsSettings>(std::move(settings));
  return [shared, inner = std::move(inner)](HttpRequest req) {
    if (req.method() == "OPTIONS" && req.headers().contains("access-control-request-method")) {
      return cors_local::ready(cors_local::preflight_answer(*shared, req));
    }
    return cors_local::cors_call(*shared, inner, std::move(req));
  };
}

}  // namespace kestro::api
