/*
 * Builds the Redis key strings for the idempotency store and the auth rate limiter by plain
 * concatenation; only the idempotency key hashes one of its parts.
 */
#include "application/ports/store_keys.hpp"

#include "domain/blake3.hpp"

namespace kestro::app {

std::string idempotency_key(std::string_view owner, std::string_view scope,
                            std::string_view key_value) {
  std::string key = "kestro:idem:api_key:";
  key.append(owner).append(":").append(scope).append(":");
  key += domain::blake3_hex(key_value);
  return key;
}

std::string auth_rate_limit_key(std::string_view a, std::string_view b, std::string_view c) {
  // No part is hashed here, so each part's length and bytes go into the key as given.
  std::string key = "kestro:auth:rl:";
  key.append(a).append(":").append(b).append(":").append(c);
  return key;
}

}  // namespace kestro::app
