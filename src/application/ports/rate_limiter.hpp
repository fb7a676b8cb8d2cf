#pragma once

// Fixed-window hit counting under a caller-built key. RedisRateLimiter in production. Callers
// refuse the request when the limiter fails (fail-closed).

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "application/ports/async.hpp"

namespace kestro::app {

struct RateLimitDecision {
  enum class Outcome { Allowed, Limited };

  Outcome outcome = Outcome::Allowed;
  std::uint32_t remaining = 0;         // Allowed: further hits the window admits
  std::uint32_t retry_after_secs = 0;  // Limited: seconds until the window ends
  std::int64_t window_ttl_secs = 0;    // the window's time to live as the store reported it

  bool limited() const { return outcome == Outcome::Limited; }

  friend bool operator==(const RateLimitDecision&, const RateLimitDecision&) = default;
};

struct RateLimiterError {
  std::string message;  // "redis: ..."

  friend bool operator==(const RateLimiterError&, const RateLimiterError&) = default;
};

class RateLimiter {
 public:
  using HitResult = std::expected<RateLimitDecision, RateLimiterError>;

  virtual ~RateLimiter() = default;

  // Counts one hit for `key`, refused hits included.
  virtual Awaitable<HitResult> hit(std::string key, std::uint32_t limit,
                                   std::uint32_t window_secs) = 0;
};

}  // namespace kestro::app
