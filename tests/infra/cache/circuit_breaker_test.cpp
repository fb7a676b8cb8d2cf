// The circuit breaker on a clock the tests move: its transitions, probes that end every way a
// call can end, the poisoned table, and many threads racing for one probe.

#include "infra/cache/circuit_breaker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestro::infra {
namespace circuit_breaker_test {
namespace {

using namespace std::chrono_literals;
using app::CircuitAdmission;
using app::CircuitKey;
using TimePoint = std::chrono::steady_clock::time_point;

// Shared by the breaker and the test; throws once when armed, as a failing clock would.
struct TestClock {
  std::atomic<TimePoint> now{TimePoint{} + 1000h};
  std::atomic<bool> throw_next{false};

  TimePoint read() {
    if (throw_next.exchange(false)) throw std::runtime_error("clock failed");
    return now.load();
  }
  void advance(std::chrono::steady_clock::duration by) { now.store(now.load() + by); }
};

class CircuitBreakerTest : public testing::Test {
 protected:
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  InMemoryCircuitBreaker breaker_{[c = clock_] { return c->read(); }};
  const CircuitKey key_{"prov_a", "model-a"};

  CircuitAdmission admit() {
    auto a = breaker_.acquire(key_);
    EXPECT_TRUE(a) << "refused";
    if (!a) throw std::runtime_error("refused");
    return std::move(*a);
  }
  void fail(bool retryable = true) { breaker_.record_failure(admit(), retryable); }
  bool admits() { return breaker_.check(key_).has_value(); }
  bool refuses_acquire() {
    auto a = breaker_.acquire(key_);
    if (a) return false;
    EXPECT_EQ(a.error(), app::circuit_open_error());
    return true;
  }
  // Opens the route and moves the clock to the end of its open period.
  void open_and_wait() {
    for (int i = 0; i < 3; ++i) fail();
    clock_->advance(60s);
  }
  CircuitEntry open_entry(std::uint32_t failures) const {
    return {CircuitState::Open, failures, clock_->now.load() + 60s, false, 0};
  }
};

TEST_F(CircuitBreakerTest, RefusalIsTheRetryableCircuitOpenError) {
  const app::ProviderError e = app::circuit_open_error();
  EXPECT_EQ(e.message, "circuit breaker del proveedor abierto");
  EXPECT_TRUE(e.retryable);
  EXPECT_EQ(e.kind, app::ProviderErrorKind::CircuitOpen);
}

TEST_F(CircuitBreakerTest, SuccessClearsTheCountSoFailuresStartAgainFromOne) {
  fail();
  fail();
  breaker_.record_success(admit());
  EXPECT_EQ(breaker_.entry(key_), std::nullopt);
  fail();
  EXPECT_EQ(breaker_.entry(key_)->consecutive_failures, 1u);
  EXPECT_EQ(breaker_.entry(key_)->state, CircuitState::Closed);
}

TEST_F(CircuitBreakerTest, ThirdCountedFailureOpensTheRouteForSixtySeconds) {
  fail();
  fail();
  EXPECT_TRUE(admits());
  fail();
  EXPECT_EQ(breaker_.entry(key_), open_entry(3));
  EXPECT_FALSE(admits());
  EXPECT_TRUE(refuses_acquire());
  clock_->advance(59s);
  EXPECT_FALSE(admits());
  EXPECT_TRUE(refuses_acquire());
  // Other routes are not affected.
  EXPECT_TRUE(breaker_.acquire({"prov_a", "model-b"}));
  EXPECT_TRUE(breaker_.acquire({"prov_b", "model-a"}));
}

TEST_F(CircuitBreakerTest, NonRetryableFailuresNeverCount) {
  for (int i = 0; i < 5; ++i) breaker_.record_failure(CircuitAdmission(key_), false);
  EXPECT_EQ(breaker_.entry(key_), std::nullopt);
  EXPECT_TRUE(admits());
}

TEST_F(CircuitBreakerTest, FailureWhileOpenPushesTheEndOfTheOpenPeriod) {
  for (int i = 0; i < 3; ++i) fail();
  clock_->advance(30s);
  breaker_.record_failure(CircuitAdmission(key_), true);  // a call admitted before it opened
  EXPECT_EQ(breaker_.entry(key_), open_entry(4));
  clock_->advance(59s);
  EXPECT_FALSE(admits());
}

TEST_F(CircuitBreakerTest, AfterTheOpenPeriodExactlyOneProbeIsAdmitted) {
  open_and_wait();
  const CircuitEntry waiting = *breaker_.entry(key_);
  EXPECT_TRUE(admits());
  EXPECT_EQ(breaker_.entry(key_), waiting);  // check changes nothing

  CircuitAdmission probe = admit();
  EXPECT_TRUE(probe.is_probe());
  const CircuitEntry half_open = *breaker_.entry(key_);
  EXPECT_EQ(half_open.state, CircuitState::HalfOpen);
  EXPECT_TRUE(half_open.probe_in_flight);
  EXPECT_EQ(half_open.open_until, std::nullopt);
  EXPECT_TRUE(refuses_acquire());
  EXPECT_FALSE(admits());
  breaker_.record_success(std::move(probe));
  EXPECT_EQ(breaker_.entry(key_), std::nullopt);
  EXPECT_FALSE(admit().is_probe());
}

TEST_F(CircuitBreakerTest, HowTheProbeEndsDecidesTheRoute) {
  enum class End { Success, NonRetryable, Retryable, Dropped };
  struct Case {
    std::string name;
    End end;
    bool reopens;
  };
  const std::vector<Case> cases = {
      {"success closes", End::Success, false},
      {"non-retryable failure closes: the provider answered", End::NonRetryable, false},
      {"retryable failure re-opens", End::Retryable, true},
      {"dropped unreported re-opens", End::Dropped, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryCircuitBreaker breaker([clock = clock_] { return clock->read(); });
    for (int i = 0; i < 3; ++i) breaker.record_failure(CircuitAdmission(key_), true);
    clock_->advance(60s);
    {
      auto probe = breaker.acquire(key_);
      ASSERT_TRUE(probe && probe->is_probe());
      switch (c.end) {
        case End::Success: breaker.record_success(std::move(*probe)); break;
        case End::NonRetryable: breaker.record_failure(std::move(*probe), false); break;
        case End::Retryable: breaker.record_failure(std::move(*probe), true); break;
        case End::Dropped: break;
      }
    }
    if (c.reopens) {
      EXPECT_EQ(breaker.entry(key_), open_entry(3));
      EXPECT_FALSE(breaker.acquire(key_));
      clock_->advance(60s);
      EXPECT_TRUE(breaker.acquire(key_));  // the next probe
    } else {
      EXPECT_EQ(breaker.entry(key_), std::nullopt);
      EXPECT_TRUE(breaker.acquire(key_));
    }
  }
}

TEST_F(CircuitBreakerTest, ADroppedProbeCountsOnlyWhileItIsStillTheProbe) {
  // A call admitted before the route opened succeeds while the probe runs: the route closes,
  // and the probe dropped afterwards must not open it again.
  open_and_wait();
  std::optional<CircuitAdmission> probe = admit();
  breaker_.record_success(CircuitAdmission(key_));
  probe.reset();
  EXPECT_EQ(breaker_.entry(key_), std::nullopt);

  // A probe re-opened by another call's failure, then a later probe: dropping the first one
  // leaves the second in flight.
  open_and_wait();
  std::optional<CircuitAdmission> first = admit();
  breaker_.record_failure(CircuitAdmission(key_), true);
  clock_->advance(60s);
  CircuitAdmission second = admit();
  first.reset();
  EXPECT_TRUE(breaker_.entry(key_)->probe_in_flight);
  EXPECT_TRUE(refuses_acquire());
  // The second probe's own outcome still counts.
  breaker_.record_failure(std::move(second), true);
  EXPECT_EQ(breaker_.entry(key_), open_entry(3));
}

TEST_F(CircuitBreakerTest, AnAdmissionReportsAtMostOnce) {
  open_and_wait();
  CircuitAdmission probe = admit();
  CircuitAdmission moved = std::move(probe);
  {
    CircuitAdmission unrelated(key_);
    unrelated = std::move(moved);  // the probe now lives in `unrelated`
  }                                // dropped here: re-opens once
  EXPECT_EQ(breaker_.entry(key_), open_entry(3));

  clock_->advance(60s);
  CircuitAdmission second = admit();
  breaker_.record_success(std::move(second));
  EXPECT_EQ(breaker_.entry(key_), std::nullopt);  // the reported probe's destructor did nothing
}

TEST_F(CircuitBreakerTest, AnExceptionUnderTheLockPoisonsEveryRouteForGood) {
  open_and_wait();
  clock_->throw_next = true;
  EXPECT_TRUE(refuses_acquire());
  EXPECT_TRUE(breaker_.poisoned());

  const CircuitKey other{"prov_z", "model-z"};
  EXPECT_FALSE(breaker_.check(other));
  EXPECT_FALSE(breaker_.acquire(other));
  breaker_.record_success(CircuitAdmission(key_));
  breaker_.record_failure(CircuitAdmission(other), true);
  EXPECT_EQ(breaker_.entry(other), std::nullopt);
  clock_->advance(1h);
  EXPECT_FALSE(breaker_.check(key_));
  EXPECT_FALSE(breaker_.acquire(key_));
  EXPECT_TRUE(breaker_.poisoned());
}

TEST_F(CircuitBreakerTest, ManyThreadsRacingForAProbeAdmitExactlyOne) {
  constexpr int kThreads = 64;
  constexpr int kRounds = 25;
  open_and_wait();
  std::vector<std::optional<CircuitAdmission>> admitted(kThreads);
  std::atomic<int> round{0};
  // Each round: every thread acquires at once; then one thread settles the probe for the next.
  std::barrier start(kThreads);
  std::barrier done(kThreads, [&]() noexcept {
    int admissions = 0;
    for (auto& a : admitted) {
      if (!a) continue;
      ++admissions;
      EXPECT_TRUE(a->is_probe());
      breaker_.record_failure(std::move(*a), true);
      a.reset();
    }
    EXPECT_EQ(admissions, 1) << "round " << round.load();
    clock_->advance(60s);
    round.fetch_add(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        start.arrive_and_wait();
        auto a = breaker_.acquire(key_);
        if (a) admitted[static_cast<std::size_t>(t)] = std::move(*a);
        done.arrive_and_wait();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(round.load(), kRounds);
}

}  // namespace
}  // namespace circuit_breaker_test
}  // namespace kestro::infra
