#pragma once

// A clock that stands still until the test moves it. Any thread.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "application/ports/clock.hpp"

namespace kestro::testing_support {

class FakeClock final : public app::Clock {
 public:
  explicit FakeClock(domain::Timestamp now = {}) : now_(now) {}
  // Seconds since 1970-01-01 UTC.
  static FakeClock at_unix(std::int64_t seconds) {
    return FakeClock(domain::Timestamp(std::chrono::seconds(seconds)));
  }

  void set(domain::Timestamp now) { now_.store(now); }
  void advance(domain::Timestamp::duration by) { now_.store(now_.load() + by); }

  // app::Clock
  domain::Timestamp now() const override { return now_.load(); }

 private:
  std::atomic<domain::Timestamp> now_;
};

}  // namespace kestro::testing_support
