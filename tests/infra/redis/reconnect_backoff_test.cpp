// When the Redis client's pauses between connection attempts start over, on a clock of the test's
// own: only after a connection has proved that the server serves.

#include "infra/redis/reconnect_backoff.hpp"

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::infra::redis::detail {
namespace reconnect_backoff_test {
namespace {

using namespace std::chrono_literals;
using Clock = ReconnectBackoff::Clock;

const Clock::time_point kStart{};  // the test's own time line; only differences matter

ReconnectBackoff pauses() { return ReconnectBackoff(50ms, 2000ms, 1000ms); }

// Three failed attempts: the next pause is drawn from a 400 ms step.
ReconnectBackoff after_three_failures() {
  ReconnectBackoff backoff = pauses();
  for (int i = 0; i < 3; ++i) (void)backoff.next_pause();
  return backoff;
}

struct LostCase {
  std::string name;
  int answered;                  // commands answered on the connection
  std::chrono::milliseconds up;  // from its handshake to its loss
  bool starts_over;
};
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

const LostCase kCases[] = {
    // The server answered the handshake and dropped the client at once.
    {"HandshakeOnly", 0, 5ms, false},
    {"AnsweredButLostBeforeASecond", 3, 999ms, false},
    {"UpForHoursButNothingAnswered", 0, 3h, false},
    {"AnsweredAndUpForASecond", 1, 1000ms, true},
    {"AnsweredAndUpForHours", 100, 3h, true},
};

class LostConnection : public testing::TestWithParam<LostCase> {};

TEST_P(LostConnection, StartsThePausesOverOnlyWhenItHadProvedItself) {
  const LostCase& c = GetParam();
  ReconnectBackoff backoff = after_three_failures();
  ASSERT_EQ(backoff.step(), 400ms);

  backoff.connected(kStart);
  for (int i = 0; i < c.answered; ++i) backoff.served();
  backoff.lost(kStart + c.up);

  if (c.starts_over) {
    EXPECT_EQ(backoff.step(), 50ms);
    EXPECT_LE(backoff.next_pause(), 50ms);
  } else {
    // One more failed attempt: the pause is drawn from the step the failures had reached.
    EXPECT_EQ(backoff.step(), 400ms);
    EXPECT_GE(backoff.next_pause(), 200ms);
    EXPECT_EQ(backoff.step(), 800ms);
  }
}

INSTANTIATE_TEST_SUITE_P(All, LostConnection, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// The fault this guards against: each drop after an answered handshake made the next pause short
// again, so an idle client reconnected every few tens of milliseconds for ever.
TEST(ReconnectBackoff, HandshakesThatAreDroppedAtOnceLetThePausesReachTheirCap) {
  ReconnectBackoff backoff = pauses();
  Clock::time_point now = kStart;
  std::chrono::milliseconds last_pause{};
  for (int i = 0; i < 20; ++i) {
    backoff.connected(now);
    now += 5ms;
    backoff.lost(now);
    last_pause = backoff.next_pause();
    now += last_pause;
  }
  EXPECT_EQ(backoff.step(), 2000ms);
  EXPECT_GE(last_pause, 1000ms);
}

// What an earlier connection served proves nothing about the next one.
TEST(ReconnectBackoff, AnsweredCommandsCountOnlyForTheConnectionTheyWereAnsweredOn) {
  ReconnectBackoff backoff = after_three_failures();
  backoff.connected(kStart);
  backoff.served();
  backoff.lost(kStart + 10ms);  // too soon
  (void)backoff.next_pause();
  ASSERT_EQ(backoff.step(), 800ms);

  backoff.connected(kStart + 1s);
  backoff.lost(kStart + 1h);  // long, but nothing answered on it
  EXPECT_EQ(backoff.step(), 800ms);

  // A loss reported without a connection up (nothing to prove) changes nothing either.
  backoff.served();
  backoff.lost(kStart + 2h);
  EXPECT_EQ(backoff.step(), 800ms);
}

}  // namespace
}  // namespace reconnect_backoff_test
}  // namespace kestro::infra::redis::detail
