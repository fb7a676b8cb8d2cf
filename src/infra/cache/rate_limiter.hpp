#pragma once

// Fixed-window hit counting in Redis. One server-side script increments the counter, starts the
// window on the first hit and gives a counter found without expiry its window again, so hits from
// any number of processes are counted exactly and no key outlives its window.

#include <cstdint>
#include <expected>
#include <string>

#include "application/ports/rate_limiter.hpp"
#include "infra/redis/redis_client.hpp"

namespace kestro::infra {

class RedisRateLimiter final : public app::RateLimiter {
 public:
  explicit RedisRateLimiter(redis::RedisClient client);

  // KEYS[1] the counter, ARGV[1] the window in seconds; replies {count, ttl}.
  static const redis::Script& counting_script();

  // app::RateLimiter
  app::Awaitable<HitResult> hit(std::string key, std::uint32_t limit,
                                std::uint32_t window_secs) override;

 private:
  redis::RedisClient client_;
  redis::Script script_;
};

// The decision for the script's reply; UnexpectedReply unless the reply is two integers.
std::expected<app::RateLimitDecision, redis::RedisError> rate_limit_decision(
    const redis::Reply& reply, std::uint32_t limit, std::uint32_t window_secs);

}  // namespace kestro::infra
