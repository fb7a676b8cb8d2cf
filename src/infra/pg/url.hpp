#pragma once

// Checks a PostgreSQL connection URL without connecting.

#include <expected>
#include <string>
#include <string_view>

namespace kestro::infra::pg {

// Accepts postgres:// and postgresql:// URLs as libpq parses them (user, password, host, port,
// database, query options). The error never quotes the URL, which may hold a password.
std::expected<void, std::string> check_connection_url(std::string_view url);

}  // namespace kestro::infra::pg
