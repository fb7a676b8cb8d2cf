// The chat admission script against the Redis of scripts/test: the claim and the rate-limit hit
// decided together.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "infra/cache/chat_admission.hpp"
#include "infra/cache/idempotency.hpp"
#include "infra/cache/redis_fixture.hpp"

namespace kestro::infra {
namespace chat_admission_redistest {
namespace {

using BeginKind = app::IdempotencyBegin::Kind;

class RedisChatAdmissionTest : public testing_support::RedisAdapterTest {
 protected:
  // Passing no hit stands for a request refused before rate limiting, which the first test shows
  // claims nothing and counts nothing.
  app::ChatAdmissionStore::Result admit(const std::string& claim, const std::string& hash,
                                        std::optional<app::ChatRateHit> hit) {
    return run(store_.begin_and_hit(claim, hash, 120, std::move(hit)));
  }
  // All hits share one counter key, so successive admissions in a test count against the same
  // limit whatever their claim keys.
  app::ChatRateHit hit(std::uint32_t limit) const { return {key("rate"), limit, 60}; }
  bool exists(const std::string& k) { return command("EXISTS", k)->integer == 1; }

  // Both stores use the same Redis client, so a claim completed through idempotency_ is seen by
  // store_'s next admission.
  RedisChatAdmissionStore store_{client()};
  RedisIdempotencyStore idempotency_{client()};
};

TEST_F(RedisChatAdmissionTest, ClaimsAndCountsOnlyAFirstRequestThatPassedItsChecks) {
  const std::string claim = key("claim");
  // Refused before the rate limit: nothing is claimed and nothing counted.
  auto refused = admit(claim, "h1", std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->begin.kind, BeginKind::Started);
  EXPECT_FALSE(refused->claimed());
  EXPECT_FALSE(exists(claim));
  EXPECT_FALSE(exists(key("rate")));

  auto first = admit(claim, "h1", hit(2));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->claimed());
  // With limit 2, the first hit raises the counter to 1 and leaves 1 remaining.
  EXPECT_EQ(first->rate->remaining, 1u);
  EXPECT_TRUE(exists(claim));

  // The same request again is in progress and is not counted.
  auto again = admit(claim, "h1", hit(2));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->begin.kind, BeginKind::InProgress);
  EXPECT_FALSE(again->rate.has_value());
  // The counter is still "1": the in-progress repeat did not increment it.
  EXPECT_EQ(command("GET", key("rate"))->text, "1");

  // The same claim key with a different hash is reported as a conflict, not as in progress.
  auto conflict = admit(claim, "other", hit(2));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->begin.kind, BeginKind::Conflict);

  // Completed through the ordinary store: a replay.
  ASSERT_TRUE(run(idempotency_.complete(claim, "h1", {"req-1", 200}, 600)));
  auto replay = admit(claim, "h1", hit(2));
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->begin, app::IdempotencyBegin::completed("req-1", 200));
}

TEST_F(RedisChatAdmissionTest, AHitOverTheLimitLeavesNoClaim) {
  // With limit 1, claim a uses the only slot on the shared counter. Claim b's hit is then over the
  // limit, so b starts but is not claimed, gets a retry-after of at least 1 s, and no key b is
  // written.
  ASSERT_TRUE(admit(key("a"), "h", hit(1))->claimed());
  auto over = admit(key("b"), "h", hit(1));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->begin.kind, BeginKind::Started);
  ASSERT_TRUE(over->rate.has_value());
  EXPECT_TRUE(over->rate->limited());
  EXPECT_GE(over->rate->retry_after_secs, 1u);
  EXPECT_FALSE(over->claimed());
  EXPECT_FALSE(exists(key("b")));
}

// A failure says which step failed, and leaves no claim behind.
TEST_F(RedisChatAdmissionTest, AFailureNamesTheStepThatFailed) {
  using Step = app::ChatAdmissionError::Step;
  struct Case {
    const char* name;
    std::function<void()> setup;  // leaves a key of the wrong type
    Step step;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"counter holds a hash", [&] { ASSERT_TRUE(command("HSET", key("rate"), "f", "v")); },
       Step::RateLimit, "redis: error reply"},
      {"counter holds text", [&] { ASSERT_TRUE(command("SET", key("rate"), "many")); },
       Step::RateLimit, "redis: error reply"},
      {"claim holds a list", [&] { ASSERT_TRUE(command("RPUSH", key("claim"), "x")); },
       Step::Claim, "idempotency store: redis: error reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys are cleared before each case, so a wrongly typed key planted by an earlier case
    // cannot affect this one.
    command("DEL", key("claim"), key("rate"));
    c.setup();
    auto failed = admit(key("claim"), "h", hit(5));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().step, c.step);
    // A claim failure is checked through display(), which adds the "idempotency store:" prefix; a
    // rate-limit failure is checked through its raw message.
    EXPECT_EQ(c.step == Step::Claim ? failed.error().claim.display() : failed.error().rate.message,
              c.display);
    // Only rate-limit failures are checked for a missing claim, because in the claim case the key
    // still holds the planted list.
    if (c.step == Step::RateLimit) {
      EXPECT_FALSE(exists(key("claim")));
    }
  }
}

}  // namespace
}  // namespace chat_admission_redistest
}  // namespace kestro::infra
