#pragma once

// Start-up checks that make two unsafe production settings fatal: a plain-HTTP application URL
// and the permissive CORS setting. Each returns the FATAL message, or nullopt when fine.

#include <optional>
#include <string>
#include <string_view>

namespace kestro::api {

// "prod" or "production", in any letter case.
bool is_production(std::string_view environment);

std::optional<std::string> enforce_https_app_url_in_production(std::string_view app_url,
                                                               std::string_view environment);

// `cors_origins` is the variable's value, nullopt when unset or not UTF-8.
std::optional<std::string> enforce_cors_origins_in_production(
    const std::optional<std::string>& cors_origins, std::string_view environment);

}  // namespace kestro::api
