// The rate limiter against the Redis of scripts/test, and a private one stopped to see it fail.

#include "infra/cache/rate_limiter.hpp"

#include <algorithm>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "infra/cache/redis_fixture.hpp"
#include "support/private_redis.hpp"

namespace kestro::infra {
namespace rate_limiter_redistest {
namespace {

using app::RateLimitDecision;
using app::RateLimiterError;
using redis::Reply;
using Outcome = RateLimitDecision::Outcome;

RateLimitDecision allowed(std::uint32_t remaining, std::int64_t ttl) {
  return {Outcome::Allowed, remaining, 0, ttl};
}
RateLimitDecision limited(std::uint32_t retry_after, std::int64_t ttl) {
  return {Outcome::Limited, 0, retry_after, ttl};
}

class RedisRateLimiterTest : public testing_support::RedisAdapterTest {
 protected:
  app::RateLimiter::HitResult hit(const std::string& k, std::uint32_t limit, std::uint32_t window) {
    return run(limiter_.hit(k, limit, window));
  }
  std::int64_t ttl_of(const std::string& k) { return command("TTL", k)->integer; }

  RedisRateLimiter limiter_{client()};
};

TEST_F(RedisRateLimiterTest, AllowsUpToTheLimitThenRefusesUntilTheWindowEnds) {
  const std::string k = key("three");
  EXPECT_EQ(hit(k, 3, 60), allowed(2, 60));
  for (std::uint32_t remaining : {1u, 0u}) {
    auto r = hit(k, 3, 60);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->outcome, Outcome::Allowed);
    EXPECT_EQ(r->remaining, remaining);
    EXPECT_GE(r->window_ttl_secs, 1);
    EXPECT_LE(r->window_ttl_secs, 60);
  }

  // Shorten the window so the reported time can only come from the key.
  ASSERT_EQ(command("EXPIRE", k, 30), Reply::of_integer(1));
  for (int i = 0; i < 2; ++i) {
    auto refused = hit(k, 3, 60);
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->outcome, Outcome::Limited);
    EXPECT_GE(refused->retry_after_secs, 1u);
    EXPECT_LE(refused->retry_after_secs, 30u);  // refused hits never prolong the window
    EXPECT_EQ(refused->window_ttl_secs, refused->retry_after_secs);
  }
  EXPECT_EQ(command("GET", k), Reply::string("5"));  // refused hits are counted
}

TEST_F(RedisRateLimiterTest, LimitZeroRefusesEveryHit) {
  const std::string k = key("zero");
  EXPECT_EQ(hit(k, 0, 60), limited(60, 60));
  auto second = hit(k, 0, 60);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->limited());
}

TEST_F(RedisRateLimiterTest, WindowEndingWithinTheSecondReportsTheWholeWindowAsRetryDelay) {
  const std::string k = key("ending");
  // TTL rounds 499 ms down to 0. Should the key expire before the hit on a loaded machine, the
  // hit opens a fresh window instead; set it up again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    ASSERT_TRUE(command("SET", k, 5, "PX", 499));
    auto r = hit(k, 3, 60);
    ASSERT_TRUE(r) << r.error().message;
    if (r->outcome == Outcome::Allowed) {
      ASSERT_TRUE(command("DEL", k));
      continue;
    }
    EXPECT_EQ(*r, limited(60, 0));
    return;
  }
  FAIL() << "the key expired before every hit";
}

TEST_F(RedisRateLimiterTest, CounterWithoutExpiryGetsTheWindowAgain) {
  const std::string k = key("persisted");
  ASSERT_TRUE(command("SET", k, 7));
  EXPECT_EQ(hit(k, 10, 45), allowed(2, 45));
  const std::int64_t ttl = ttl_of(k);
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 45);
}

TEST_F(RedisRateLimiterTest, ExpiredWindowStartsAgainAtOne) {
  const std::string k = key("expired");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(hit(k, 3, 60));
  // An expiry time in the past expires the key at once.
  ASSERT_EQ(command("PEXPIREAT", k, 1), Reply::of_integer(1));
  EXPECT_EQ(hit(k, 3, 20), allowed(2, 20));
  EXPECT_EQ(command("GET", k), Reply::string("1"));
}

TEST_F(RedisRateLimiterTest, ConcurrentHitsAreCountedExactly) {
  const std::string k = key("concurrent");
  constexpr std::uint32_t kLimit = 40;
  constexpr int kHits = 64;
  std::vector<std::future<app::RateLimiter::HitResult>> pending;
  for (int i = 0; i < kHits; ++i) {
    pending.push_back(
        boost::asio::co_spawn(ioc_, limiter_.hit(k, kLimit, 60), boost::asio::use_future));
  }
  std::vector<std::uint32_t> remaining;
  int refused = 0;
  for (auto& p : pending) {
    auto r = p.get();
    ASSERT_TRUE(r) << r.error().message;
    if (r->limited()) {
      ++refused;
    } else {
      remaining.push_back(r->remaining);
    }
  }
  // Each allowed hit saw its own count.
  std::sort(remaining.begin(), remaining.end());
  std::vector<std::uint32_t> expected(kLimit);
  for (std::uint32_t i = 0; i < kLimit; ++i) expected[i] = i;
  EXPECT_EQ(remaining, expected);
  EXPECT_EQ(refused, kHits - static_cast<int>(kLimit));
  EXPECT_EQ(command("GET", k), Reply::string(std::to_string(kHits)));
}

TEST_F(RedisRateLimiterTest, RedisFailuresComeBackAsTheirCategory) {
  const std::string not_a_counter = key("text");
  ASSERT_TRUE(command("SET", not_a_counter, "x", "EX", 60));
  EXPECT_EQ(hit(not_a_counter, 3, 60), std::unexpected(RateLimiterError{"redis: error reply"}));

  // A fresh server does not know the script yet; the limiter loads it.
  testing_support::PrivateRedis server;
  RedisRateLimiter own(make_client(server.url()));
  EXPECT_EQ(run(own.hit("k", 3, 60)), allowed(2, 60));
  server.stop();
  EXPECT_EQ(run(own.hit("k", 3, 60)), std::unexpected(RateLimiterError{"redis: connection error"}));
  server.start();
  EXPECT_EQ(run(own.hit("k", 3, 60)), allowed(2, 60));  // the server kept nothing
}

}  // namespace
}  // namespace rate_limiter_redistest
}  // namespace kestro::infra
