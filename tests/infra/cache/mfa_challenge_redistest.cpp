// The MFA challenge store against the Redis of scripts/test, and a private one flushed or
// stopped to see scripts reloaded and failures reported.

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "infra/cache/mfa_challenge.hpp"
#include "infra/cache/redis_fixture.hpp"
#include "support/private_redis.hpp"

namespace kestro::infra {
namespace mfa_challenge_redistest {
namespace {

using app::MfaChallenge;
using app::MfaChallengeStoreError;
using redis::Reply;

// Fresh ids on each call, so no test can match a challenge left by another.
MfaChallenge fresh_challenge() { return {domain::UserId::new_id(), domain::OrgId::new_id()}; }

// Fixture that wraps the store's calls in run. full() repeats the prefix the store writes
// challenges under, so tests can read, change or expire the stored value with raw commands.
class RedisMfaChallengeStoreTest : public testing_support::RedisAdapterTest {
 protected:
  app::MfaChallengeStore::StoreResult store(const std::string& k, const MfaChallenge& c,
                                            std::uint32_t ttl) {
    return run(store_.store(k, c, ttl));
  }
  app::MfaChallengeStore::TakeResult take(const std::string& k) { return run(store_.take(k)); }
  app::MfaChallengeStore::ClaimResult claim(const domain::UserId& user, std::uint64_t step) {
    return run(store_.claim_totp_step(user, step));
  }
  static std::string full(const std::string& k) { return "kestro:mfa_challenge:" + k; }
  std::int64_t ttl_of(const std::string& full_key) { return command("TTL", full_key)->integer; }

  RedisMfaChallengeStore store_{client()};
};

TEST_F(RedisMfaChallengeStoreTest, ChallengeIsHandedOutOnce) {
  const std::string k = key("once");
  const MfaChallenge c = fresh_challenge();
  ASSERT_TRUE(store(k, c, 300));
  // The stored form: user id, '|', organization id, for the given lifetime.
  EXPECT_EQ(command("GET", full(k)),
            Reply::string(c.user_id.str() + "|" + c.organization_id.str()));
  // Lifetime read back from the server rather than trusted from the call.
  const std::int64_t ttl = ttl_of(full(k));
  EXPECT_LE(ttl, 300);
  EXPECT_GE(ttl, 290);  // read a moment later, on a machine that may be slow

  // take removes the value: a second take finds nothing, the same as a key never stored.
  EXPECT_EQ(take(k), c);
  EXPECT_EQ(take(k), std::nullopt);
  EXPECT_EQ(take(key("never stored")), std::nullopt);
}

TEST_F(RedisMfaChallengeStoreTest, StoringAgainKeepsOnlyTheSecondChallengeAndItsLifetime) {
  const std::string k = key("twice");
  ASSERT_TRUE(store(k, fresh_challenge(), 300));
  const MfaChallenge second = fresh_challenge();
  // The second store replaces both the value and the lifetime; the 300 seconds of the first are
  // not kept.
  ASSERT_TRUE(store(k, second, 60));
  const std::int64_t ttl = ttl_of(full(k));
  EXPECT_LE(ttl, 60);
  EXPECT_GE(ttl, 50);
  EXPECT_EQ(take(k), second);
}

TEST_F(RedisMfaChallengeStoreTest, ExpiredChallengeIsAbsent) {
  const std::string k = key("expired");
  ASSERT_TRUE(store(k, fresh_challenge(), 300));
  // An expiry time in the past expires the key at once.
  ASSERT_EQ(command("PEXPIREAT", full(k), 1), Reply::of_integer(1));
  EXPECT_EQ(take(k), std::nullopt);
}

TEST_F(RedisMfaChallengeStoreTest, MalformedValueFailsAndIsConsumed) {
  const std::string user = domain::UserId::new_id().str();
  const std::string org = domain::OrgId::new_id().str();
  struct Case {
    std::string name;
    std::string value;
    std::string text;
  };
  // The value is split at the first '|' into a user id and an organization id, each of exact form.
  // A prefix in upper case, an id one character short, or the two ids swapped fail the user part.
  // A second separator or a trailing space fail the organization part, because everything after
  // the first '|' must be one organization id.
  const std::vector<Case> cases = {
      {"no separator", user + org, "challenge value malformado: falta separador"},
      {"empty", "", "challenge value malformado: falta separador"},
      {"user id with another prefix", org + "|" + org, "challenge value malformado: user_id"},
      {"user id upper case", "USR" + user.substr(3) + "|" + org,
       "challenge value malformado: user_id"},
      {"user id one short", user.substr(0, user.size() - 1) + "|" + org,
       "challenge value malformado: user_id"},
      {"organization first", org + "|" + user, "challenge value malformado: user_id"},
      {"organization id with another prefix", user + "|" + user,
       "challenge value malformado: organization_id"},
      {"second separator", user + "|" + org + "|" + org,
       "challenge value malformado: organization_id"},
      {"trailing space", user + "|" + org + " ", "challenge value malformado: organization_id"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string k = key("bad" + std::to_string(i));
    ASSERT_TRUE(command("SET", full(k), c.value, "EX", 300));
    EXPECT_EQ(take(k), std::unexpected(MfaChallengeStoreError::backend(c.text)));
    // The malformed value is deleted all the same, so it cannot be taken again.
    EXPECT_EQ(command("EXISTS", full(k)), Reply::of_integer(0));
  }
}

TEST_F(RedisMfaChallengeStoreTest, TotpStepIsAcceptedOnceAndOnlyUpward) {
  const domain::UserId user = domain::UserId::new_id();
  // Steps are kept per user under a prefix of their own, apart from challenges.
  const std::string step_key = "kestro:mfa_totp_step:" + user.str();
  // The first claim stores the step as decimal text for 120 seconds.
  EXPECT_EQ(claim(user, 1000), true);
  EXPECT_EQ(command("GET", step_key), Reply::string("1000"));
  const std::int64_t ttl = ttl_of(step_key);
  EXPECT_LE(ttl, 120);
  EXPECT_GE(ttl, 110);

  // A claim succeeds only for a step strictly above the stored one, so both an equal and a lower
  // step are refused.
  EXPECT_EQ(claim(user, 1000), false);  // the same code again
  EXPECT_EQ(claim(user, 999), false);   // the previous step's code, after a later one
  EXPECT_EQ(claim(user, 1001), true);
  EXPECT_EQ(command("GET", step_key), Reply::string("1001"));

  // Steps of other users are their own.
  EXPECT_EQ(claim(domain::UserId::new_id(), 1000), true);

  // Once the record has expired, the window of every code it covered has passed too.
  ASSERT_EQ(command("PEXPIREAT", step_key, 1), Reply::of_integer(1));
  // After expiry a lower step than the last accepted one is taken again.
  EXPECT_EQ(claim(user, 999), true);

  // A value no claim wrote stands for no step.
  ASSERT_TRUE(command("SET", step_key, "junk", "EX", 120));
  // A stored value that is not a number is treated as no step, so even step 5 is accepted.
  EXPECT_EQ(claim(user, 5), true);
}

TEST_F(RedisMfaChallengeStoreTest, ConcurrentClaimsOfOneStepSucceedOnce) {
  const domain::UserId user = domain::UserId::new_id();
  std::vector<std::future<app::MfaChallengeStore::ClaimResult>> pending;
  // Twenty claims of one step run on ioc_ together; exactly one success shows that the comparison
  // and the write happen as one step.
  for (int i = 0; i < 20; ++i) {
    pending.push_back(boost::asio::co_spawn(ioc_, store_.claim_totp_step(user, 56000000),
                                            boost::asio::use_future));
  }
  int claimed = 0;
  for (auto& p : pending) {
    auto r = p.get();
    ASSERT_TRUE(r) << r.error().display();
    if (*r) ++claimed;
  }
  EXPECT_EQ(claimed, 1);
}

TEST_F(RedisMfaChallengeStoreTest, ClaimScriptRunsAgainAfterTheServerForgetsIt) {
  testing_support::PrivateRedis server;
  RedisMfaChallengeStore own(make_client(server.url()));
  auto admin = make_client(server.url());
  const domain::UserId user = domain::UserId::new_id();
  // Flushed before each claim, so both must load the script again.
  ASSERT_EQ(run(admin.command("SCRIPT", "FLUSH")), Reply::status("OK"));
  EXPECT_EQ(run(own.claim_totp_step(user, 7)), true);
  ASSERT_EQ(run(admin.command("SCRIPT", "FLUSH")), Reply::status("OK"));
  // The reloaded script still sees step 7 stored by the first claim, so the same step is refused.
  EXPECT_EQ(run(own.claim_totp_step(user, 7)), false);
}

TEST_F(RedisMfaChallengeStoreTest, RedisFailuresComeBackWithTheirCategory) {
  const std::string k = key("hash");
  // A hash where the store expects a string value, so take meets a wrong-type error and reports
  // the error-reply category.
  ASSERT_TRUE(command("HSET", full(k), "a", "b"));
  ASSERT_TRUE(command("EXPIRE", full(k), 60));
  EXPECT_EQ(take(k), std::unexpected(MfaChallengeStoreError::backend("redis: error reply")));

  testing_support::PrivateRedis server;
  RedisMfaChallengeStore own(make_client(server.url()));
  // Stopped after the client is built, so store, take and claim each report the connection
  // category.
  server.stop();
  const auto down = std::unexpected(MfaChallengeStoreError::backend("redis: connection error"));
  EXPECT_EQ(run(own.store("k", fresh_challenge(), 300)), down);
  EXPECT_EQ(run(own.take("k")), down);
  EXPECT_EQ(run(own.claim_totp_step(domain::UserId::new_id(), 1)), down);
}

}  // namespace
}  // namespace mfa_challenge_redistest
}  // namespace kestro::infra
