// The rate limiter's decision from the counting script's reply, including replies Redis itself
// cannot be made to give.

#include "infra/cache/rate_limiter.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::infra {
namespace rate_limiter_test {
namespace {

using app::RateLimitDecision;
using redis::Reply;
using Outcome = RateLimitDecision::Outcome;

// Builds the two-element array the counting script replies with: the counter after this hit, then
// the key's time to live in seconds.
Reply pair(std::int64_t count, std::int64_t ttl) {
  return Reply::array({Reply::of_integer(count), Reply::of_integer(ttl)});
}

// One table row: the script reply, the limit and window passed to rate_limit_decision, and the
// decision it must return; name only labels the row through SCOPED_TRACE.
struct Case {
  std::string name;
  Reply reply;
  std::uint32_t limit;
  std::uint32_t window;
  RateLimitDecision expected;
};

TEST(RateLimitDecision, FollowsTheCountAndTheWindowsTimeToLive) {
  constexpr std::uint32_t kMax = 4294967295u;
  // Worked rows: remaining is limit minus count (3 - 1 = 2); a count over the limit is Limited,
  // with the TTL (12) as retry delay; a TTL of 0 or -1 makes the whole window (45) the retry
  // delay, while window_ttl_secs keeps the raw TTL; a TTL of exactly kMax is kept, but 4294967296
  // falls back to the window; a negative counter under limit kMax gives remaining kMax, not more.
  const std::vector<Case> cases = {
      {"first hit", pair(1, 60), 3, 60, {Outcome::Allowed, 2, 0, 60}},
      {"last allowed hit", pair(3, 12), 3, 60, {Outcome::Allowed, 0, 0, 12}},
      {"one over", pair(4, 12), 3, 60, {Outcome::Limited, 0, 12, 12}},
      {"limit zero", pair(1, 60), 0, 60, {Outcome::Limited, 0, 60, 60}},
      {"ttl zero", pair(9, 0), 3, 45, {Outcome::Limited, 0, 45, 0}},
      {"ttl negative", pair(9, -1), 3, 45, {Outcome::Limited, 0, 45, -1}},
      {"ttl at the top", pair(9, kMax), 3, 45, {Outcome::Limited, 0, kMax, kMax}},
      {"ttl beyond 32 bits", pair(9, 4294967296), 3, 45, {Outcome::Limited, 0, 45, 4294967296}},
      {"counter set negative", pair(-5, 60), kMax, 60, {Outcome::Allowed, kMax, 0, 60}},
      {"highest limit", pair(1, 60), kMax, 60, {Outcome::Allowed, kMax - 1, 0, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rate_limit_decision(c.reply, c.limit, c.window), c.expected);
  }
}

// Only an array of exactly two integers is accepted; bare integers, nil, arrays of one or three, a
// string TTL and a nil count all fail the same way.
TEST(RateLimitDecision, AnythingButTwoIntegersIsAnUnexpectedReply) {
  const std::vector<Reply> replies = {
      Reply::of_integer(1),
      Reply::nil(),
      Reply::array({Reply::of_integer(1)}),
      Reply::array({Reply::of_integer(1), Reply::of_integer(2), Reply::of_integer(3)}),
      Reply::array({Reply::of_integer(1), Reply::string("60")}),
      Reply::array({Reply::nil(), Reply::of_integer(60)}),
  };
  for (const auto& reply : replies) {
    auto r = rate_limit_decision(reply, 3, 60);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().adapter_text(), "redis: unexpected reply");
  }
}

TEST(RedisRateLimiter, CountingScriptIsTheFixedText) {
  // SHA-1 of the exact text, so a stray byte or indent shows here.
  EXPECT_EQ(RedisRateLimiter::counting_script().sha1(), "6ca3d690e153bd379c6e52642da07ff6240b9f5b");
}

}  // namespace
}  // namespace rate_limiter_test
}  // namespace kestro::infra
