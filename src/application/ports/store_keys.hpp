#pragma once

// The Redis keys of the idempotency store and of the rate limiter. Parts are joined with ":"
// unescaped: a ":" inside a part stays as it is.

#include <string>
#include <string_view>

namespace kestro::app {

// "kestro:idem:api_key:<owner>:<scope>:<BLAKE3 of key_value, 64 lower-case hex digits>".
// Hashing the client's header value keeps its length and bytes out of the key.
std::string idempotency_key(std::string_view owner, std::string_view scope,
                            std::string_view key_value);

// "kestro:auth:rl:<a>:<b>:<c>".
std::string auth_rate_limit_key(std::string_view a, std::string_view b, std::string_view c);

}  // namespace kestro::app
