// The pauses between a Redis connection's attempts.

#include "infra/redis/reconnect_backoff.hpp"

#include <chrono>
#include <set>

#include <gtest/gtest.h>

namespace kestro::infra::redis::detail {
namespace reconnect_backoff_test {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectBackoff, PausesDoubleUpToTheLastStepAndStartOverOnReset) {
  ReconnectBackoff backoff;
  for (const std::chrono::milliseconds step :
       {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 2000ms, 2000ms}) {
    SCOPED_TRACE(step.count());
    EXPECT_EQ(backoff.step(), step);
    const std::chrono::milliseconds pause = backoff.next_pause();
    EXPECT_GE(pause, step / 2);
    EXPECT_LE(pause, step);
  }
  backoff.reset();
  EXPECT_EQ(backoff.step(), 50ms);
  EXPECT_LE(backoff.next_pause(), 50ms);
}

// Connections dropped together (a Redis restart) must not all come back at the same instant.
TEST(ReconnectBackoff, PausesOfOneStepAreSpreadOut) {
  std::set<std::chrono::milliseconds> pauses;
  for (int i = 0; i < 20; ++i) {
    ReconnectBackoff backoff;
    for (int j = 0; j < 6; ++j) (void)backoff.next_pause();
    pauses.insert(backoff.next_pause());  // a 2 s step: 1001 possible pauses
  }
  EXPECT_GT(pauses.size(), 1u);
}

}  // namespace
}  // namespace reconnect_backoff_test
}  // namespace kestro::infra::redis::detail
