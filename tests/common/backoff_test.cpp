// The pauses between tries of something that keeps failing.

#include "common/backoff.hpp"

#include <chrono>
#include <set>

#include <gtest/gtest.h>

namespace kestro::common {
namespace backoff_test {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, PausesDoubleUpToTheLastStepAndStartOverOnReset) {
  Backoff backoff(50ms, 2000ms);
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

// Callers failed together (a Redis restart, a database restart) must not all come back at the
// same instant.
TEST(Backoff, PausesOfOneStepAreSpreadOut) {
  std::set<std::chrono::milliseconds> pauses;
  for (int i = 0; i < 20; ++i) {
    Backoff backoff(50ms, 2000ms);
    for (int j = 0; j < 6; ++j) (void)backoff.next_pause();
    pauses.insert(backoff.next_pause());  // a 2 s step: 1001 possible pauses
  }
  EXPECT_GT(pauses.size(), 1u);
}

}  // namespace
}  // namespace backoff_test
}  // namespace kestro::common
