#pragma once

// In-memory rate limiter. By default it counts hits per key like the real one, without time: a
// window lasts until reset(key). Queued decisions are handed out first, in order, without
// counting. Every call is recorded, failed ones included; a failed call counts nothing. A
// failure stands for the store's error ("redis: ..." in production).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "application/ports/rate_limiter.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeRateLimiter final : public app::RateLimiter, public FailableFake<app::RateLimiterError> {
 public:
  struct Hit {
    std::string key;
    std::uint32_t limit = 0;
    std::uint32_t window_secs = 0;

    friend bool operator==(const Hit&, const Hit&) = default;
  };

  void push_decision(app::RateLimitDecision d) {
    std::lock_guard lock(mu_);
    queued_.push_back(d);
  }
  // Ends the key's window.
  void reset(const std::string& key) {
    std::lock_guard lock(mu_);
    counts_.erase(key);
  }
  std::vector<Hit> hits() const {
    std::lock_guard lock(mu_);
    return hits_;
  }
  std::uint64_t count(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second;
  }

  // app::RateLimiter
  app::Awaitable<HitResult> hit(std::string key, std::uint32_t limit,
                                std::uint32_t window_secs) override {
    co_return decide(std::move(key), limit, window_secs);
  }

 private:
  HitResult decide(std::string key, std::uint32_t limit, std::uint32_t window_secs) {
    std::lock_guard lock(mu_);
    hits_.push_back({key, limit, window_secs});
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    if (!queued_.empty()) {
      app::RateLimitDecision d = queued_.front();
      queued_.pop_front();
      return d;
    }
    const std::uint64_t count = ++counts_[std::move(key)];
    app::RateLimitDecision d;
    d.window_ttl_secs = window_secs;
    if (count > limit) {
      d.outcome = app::RateLimitDecision::Outcome::Limited;
      d.retry_after_secs = window_secs;
    } else {
      d.remaining = static_cast<std::uint32_t>(limit - count);
    }
    return d;
  }

  std::deque<app::RateLimitDecision> queued_;
  std::map<std::string, std::uint64_t> counts_;
  std::vector<Hit> hits_;
};

}  // namespace kestro::testing_support
