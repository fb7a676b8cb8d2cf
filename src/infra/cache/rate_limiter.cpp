/*
 * Counts hits per key in fixed windows in Redis behind app::RateLimiter. hit runs the counting
 * script with copies of the client and script, then turns the {count, ttl} reply into a decision;
 * Redis failures and malformed replies become a RateLimiterError with the adapter text.
 */
#include "infra/cache/rate_limiter.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestro::infra {
namespace rate_limiter_local {
namespace {

using Decision = app::RateLimitDecision;

constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The frame owns copies of the client and script, so a hit borrows nothing from the limiter.
app::Awaitable<app::RateLimiter::HitResult> run_hit(redis::RedisClient client, redis::Script script,
                                                    std::string key, std::uint32_t limit,
                                                    std::uint32_t window_secs) {
  redis::RedisClient::Result reply = co_await client.eval_script(
      std::move(script), redis::keys(std::move(key)), redis::args(window_secs));
  if (!reply) co_return std::unexpected(app::RateLimiterError{reply.error().adapter_text()});
  auto decision = rate_limit_decision(*reply, limit, window_secs);
  if (!decision) co_return std::unexpected(app::RateLimiterError{decision.error().adapter_text()});
  co_return *decision;
}

}  // namespace
}  // namespace rate_limiter_local

// script_ is a copy of the shared static script, handed by value to each hit's coroutine.
RedisRateLimiter::RedisRateLimiter(redis::RedisClient client)
    : client_(std::move(client)), script_(counting_script()) {}

const redis::Script& RedisRateLimiter::counting_script() {
  // A TTL below zero means the counter has no expiry, so it gets the window again instead of
  // counting forever.
  static const redis::Script script(
      "\n"
      "local count = redis.call('INCR', KEYS[1])\n"
      "local ttl\n"
      "if count == 1 then\n"
      "  redis.call('EXPIRE', KEYS[1], ARGV[1])\n"
      "  ttl = tonumber(ARGV[1])\n"
      "else\n"
      "  ttl = redis.call('TTL', KEYS[1])\n"
      "  if ttl < 0 then\n"
      "    redis.call('EXPIRE', KEYS[1], ARGV[1])\n"
      "    ttl = tonumber(ARGV[1])\n"
      "  end\n"
      "end\n"
      "return {count, ttl}\n");
  return script;
}

app::Awaitable<app::RateLimiter::HitResult> RedisRateLimiter::hit(std::string key,
                                                                  std::uint32_t limit,
                                                                  std::uint32_t window_secs) {
  return rate_limiter_local::run_hit(client_, script_, std::move(key), limit, window_secs);
}

std::expected<app::RateLimitDecision, redis::RedisError> rate_limit_decision(
    const redis::Reply& reply, std::uint32_t limit, std::uint32_t window_secs) {
  if (reply.type != redis::Reply::Type::Array || reply.elements.size() != 2 ||
      !reply.elements[0].as_integer() || !reply.elements[1].as_integer()) {
    return std::unexpected(redis::RedisError::unexpected_reply("expected two integers"));
  }
  const std::int64_t count = reply.elements[0].integer;
  const std::int64_t ttl = reply.elements[1].integer;

  // Only the limited branch sets outcome and only the other sets remaining; the rest keep their
  // defaults.
  app::RateLimitDecision decision;
  // The raw TTL is reported even when it is out of range for the retry wait.
  decision.window_ttl_secs = ttl;
  // With limit 5: count 3 leaves 2 remaining, count 5 leaves 0 and is still allowed, count 6 is
  // limited with retry after the TTL, say 42.
  if (count > static_cast<std::int64_t>(limit)) {
    decision.outcome = app::RateLimitDecision::Outcome::Limited;
    // A TTL of 0 (the window ends within the second) or out of range: the whole window.
    decision.retry_after_secs = ttl >= 1 && ttl <= rate_limiter_local::kU32Max
                                    ? static_cast<std::uint32_t>(ttl)
                                    : window_secs;
  } else {
    // A counter set negative from outside would otherwise wrap.
    decision.remaining = static_cast<std::uint32_t>(
        std::min(static_cast<std::int64_t>(limit) - count, rate_limiter_local::kU32Max));
  }
  return decision;
}

}  // namespace kestro::infra
