// The pause after a failed delivery attempt: full jitter under a doubling, capped ceiling.

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "infra/webhooks/webhook_dispatcher.hpp"

namespace kestro::infra {
namespace webhook_retry_delay_test {
namespace {

using std::chrono::milliseconds;

TEST(WebhookRetryDelay, StaysWithinTheCeilingOfItsAttempt) {
  struct Case {
    std::int32_t attempt;
    std::int64_t ceiling_ms;
  };
  const std::vector<Case> cases = {{-3, 1'000},   {0, 1'000},     {1, 1'000},   {2, 2'000},
                                   {3, 4'000},    {4, 8'000},     {5, 16'000},  {6, 32'000},
                                   {9, 256'000},  {10, 300'000},  {31, 300'000}, {1'000, 300'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    milliseconds largest{0};
    for (int i = 0; i < 400; ++i) {
      const auto pause = webhook_retry_delay(c.attempt);
      EXPECT_GE(pause.count(), 0);
      EXPECT_LE(pause.count(), c.ceiling_ms);
      largest = std::max(largest, pause);
    }
    // 400 uniform draws all in the lower half would mean the jitter is not full.
    EXPECT_GT(largest.count(), c.ceiling_ms / 2);
  }
}

TEST(WebhookRetryDelay, TakesTheBaseAndCeilingGiven) {
  for (int i = 0; i < 200; ++i) {
    EXPECT_LE(webhook_retry_delay(3, milliseconds(5), milliseconds(1'000)).count(), 20);
    EXPECT_LE(webhook_retry_delay(30, milliseconds(5), milliseconds(1'000)).count(), 1'000);
    EXPECT_EQ(webhook_retry_delay(4, milliseconds(0), milliseconds(1'000)).count(), 0);
  }
}

}  // namespace
}  // namespace webhook_retry_delay_test
}  // namespace kestro::infra
