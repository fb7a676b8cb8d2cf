#pragma once

// CORS, from the list of allowed web origins. With a list: exactly those origins, any method, any
// request header, nothing exposed. Without one: any origin, method and header, every header
// exposed (the permissive setting, refused in production at start-up). Credentials are never
// allowed and no preflight max-age is sent. Preflight requests (OPTIONS with
// access-control-request-method) are answered here and go no further.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/handler.hpp"

namespace kestro::api {

inline constexpr std::string_view kCorsOriginsVariable = "KESTRO_CORS_ALLOWED_ORIGINS";

struct CorsSettings {
  std::vector<std::string> origins;  // empty: the permissive setting

  bool is_permissive() const { return origins.empty(); }
};

// Splits on ",", trims each piece, drops empty pieces and pieces that are not header values;
// keeps the rest in order, duplicates included.
std::vector<std::string> parse_cors_origins(std::string_view text);

// The settings for the variable's value (nullopt when unset or not UTF-8). A "*" entry is refused:
// the permissive setting is the only way to allow every origin.
std::expected<CorsSettings, std::string> cors_settings(const std::optional<std::string>& value);

Handler cors(CorsSettings settings, Handler inner);

}  // namespace kestro::api
