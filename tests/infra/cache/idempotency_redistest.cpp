// The idempotency store against the Redis of scripts/test, and a private one flushed or stopped
// to see scripts reloaded and failures reported.

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "infra/cache/idempotency.hpp"
#include "infra/cache/redis_fixture.hpp"
#include "support/private_redis.hpp"

namespace kestro::infra {
namespace idempotency_redistest {
namespace {

using app::IdempotencyBegin;
using app::IdempotencyCompletion;
using app::IdempotencyStoreError;
using redis::Reply;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Fixture that wraps each store call in run, so tests compare plain results. seed, ttl_of and
// fields_of reach the same server through raw commands to set up or inspect the hash kept under a
// key. store_ is a member, so it is built after the base fixture, and client() is ready when it is
// constructed.
class RedisIdempotencyStoreTest : public testing_support::RedisAdapterTest {
 protected:
  app::IdempotencyStore::BeginResult begin(const std::string& k, const std::string& hash,
                                           std::uint32_t ttl) {
    return run(store_.begin(k, hash, ttl));
  }
  app::IdempotencyStore::Result complete(const std::string& k, const std::string& hash,
                                         std::string id, std::uint16_t status, std::uint32_t ttl) {
    return run(store_.complete(k, hash, IdempotencyCompletion{std::move(id), status}, ttl));
  }
  app::IdempotencyStore::Result release(const std::string& k, const std::string& hash) {
    return run(store_.release(k, hash));
  }
  app::IdempotencyStore::RenewResult renew(const std::string& k, const std::string& hash,
                                           std::uint32_t ttl) {
    return run(store_.renew(k, hash, ttl));
  }

  // Writes the entry as the scripts would have; ttl 0 leaves it without expiry.
  void seed(const std::string& k, const Fields& fields, std::int64_t ttl) {
    for (const auto& [field, value] : fields) ASSERT_TRUE(command("HSET", k, field, value));
    if (ttl > 0) {
      // EXPIRE answers 1 only when the key exists and got the timeout, so this also checks that
      // the HSETs created the key.
      ASSERT_EQ(command("EXPIRE", k, ttl), Reply::of_integer(1));
    }
  }
  // TTL gives -1 for a key without expiry and -2 for a missing one; neither is near any lifetime
  // these tests set, so expect_about fails on both.
  std::int64_t ttl_of(const std::string& k) { return command("TTL", k)->integer; }
  // HGETALL answers a flat array of alternating field and value, compared whole against
  // Reply::array in the tests.
  Reply fields_of(const std::string& k) { return *command("HGETALL", k); }

  RedisIdempotencyStore store_{client()};
};

// Fields a fresh claim leaves: the claiming hash and state in_flight.
Fields in_flight(const std::string& hash) {
  return {{"request_hash", hash}, {"state", "in_flight"}};
}
// Fields a finished request leaves; http_status is kept as text, so cases can store values that
// are not numbers.
Fields completed(const std::string& hash, const std::string& id, const std::string& status) {
  return {{"request_hash", hash},
          {"state", "completed"},
          {"original_request_id", id},
          {"http_status", status}};
}

// A remaining lifetime read a moment after it was set: `expected` or less on a loaded machine,
// by up to ten seconds (still far from every other lifetime these tests set).
void expect_about(std::int64_t actual, std::int64_t expected) {
  // For an expected 120: a read of 113 passes, while 121 or 109 fails.
  EXPECT_LE(actual, expected);
  EXPECT_GE(actual, expected - 10);
}

TEST_F(RedisIdempotencyStoreTest, BeginOnAFreeKeyClaimsItForTheLifetime) {
  const std::string k = key("free");
  // A claim writes exactly request_hash and state, with the lifetime given to begin.
  EXPECT_EQ(begin(k, "h1", 120), IdempotencyBegin::started());
  EXPECT_EQ(fields_of(k), Reply::array({Reply::string("request_hash"), Reply::string("h1"),
                                        Reply::string("state"), Reply::string("in_flight")}));
  expect_about(ttl_of(k), 120);
}

TEST_F(RedisIdempotencyStoreTest, BeginReportsWhatHoldsTheKey) {
  struct Case {
    std::string name;
    Fields stored;
    std::int64_t stored_ttl;  // 0: no expiry
    std::string hash;
    IdempotencyBegin expected;
  };
  // The stored http_status falls back to 200 when it is empty, not a number or over 65535, while a
  // single leading plus is read. An entry without request_hash counts as another request's. An
  // in-flight entry with no expiry reports the lifetime passed to begin, here 120.
  const std::vector<Case> cases = {
      {"same hash in flight waits for the remaining lifetime", in_flight("h1"), 77, "h1",
       IdempotencyBegin::in_progress(77)},
      {"other hash in flight", in_flight("h1"), 77, "h2", IdempotencyBegin::conflict()},
      {"completed", completed("h1", "req_1", "201"), 500, "h1",
       IdempotencyBegin::completed("req_1", 201)},
      {"completed under another hash", completed("h1", "req_1", "201"), 500, "h2",
       IdempotencyBegin::conflict()},
      {"empty stored id is absent", completed("h1", "", "200"), 500, "h1",
       IdempotencyBegin::completed(std::nullopt, 200)},
      {"empty status", completed("h1", "req_1", ""), 500, "h1",
       IdempotencyBegin::completed("req_1", 200)},
      {"status not a number", completed("h1", "req_1", "abc"), 500, "h1",
       IdempotencyBegin::completed("req_1", 200)},
      {"status beyond 16 bits", completed("h1", "req_1", "70000"), 500, "h1",
       IdempotencyBegin::completed("req_1", 200)},
      {"status with a plus sign", completed("h1", "req_1", "+201"), 500, "h1",
       IdempotencyBegin::completed("req_1", 201)},
      {"completed without id or status fields",
       {{"request_hash", "h1"}, {"state", "completed"}},
       500,
       "h1",
       IdempotencyBegin::completed(std::nullopt, 200)},
      {"entry without a hash conflicts",
       {{"state", "in_flight"}},
       77,
       "h1",
       IdempotencyBegin::conflict()},
      {"in flight without expiry gets the lifetime again", in_flight("h1"), 0, "h1",
       IdempotencyBegin::in_progress(120)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case gets its own key by index, so no entry from an earlier case is read again.
    const std::string k = key("begin" + std::to_string(i));
    seed(k, c.stored, c.stored_ttl);
    // Snapshot taken to show that begin left the fields as they were.
    const Reply before = fields_of(k);
    auto r = begin(k, c.hash, 120);
    ASSERT_TRUE(r) << r.error().display();
    // An in-progress wait comes from a live TTL, so it can only be compared approximately; the
    // other outcomes compare exactly.
    if (c.expected.kind == IdempotencyBegin::Kind::InProgress) {
      ASSERT_EQ(r->kind, IdempotencyBegin::Kind::InProgress);
      expect_about(r->retry_after_secs, c.expected.retry_after_secs);
    } else {
      EXPECT_EQ(*r, c.expected);
    }
    // begin never rewrites an entry; only a missing expiry is set again.
    EXPECT_EQ(fields_of(k), before);
    // Expected remaining life is the seeded one, or 120 set by this begin when the entry was
    // seeded without expiry (stored_ttl 0 gives about 120).
    expect_about(ttl_of(k), c.stored_ttl == 0 ? 120 : c.stored_ttl);
  }
}

TEST_F(RedisIdempotencyStoreTest, InFlightEntryAboutToExpireAsksForOneSecond) {
  const std::string k = key("ending");
  // TTL rounds 600 ms down to 0. Should the key expire first on a loaded machine, try again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Seeded without expiry and then given 600 ms, so TTL in whole seconds reads 0, and begin must
    // report 1 rather than 0.
    seed(k, in_flight("h1"), 0);
    ASSERT_EQ(command("PEXPIRE", k, 600), Reply::of_integer(1));
    auto r = begin(k, "h1", 120);
    ASSERT_TRUE(r) << r.error().display();
    // Started means the key expired before begin, which then claimed it anew; deleting it lets the
    // next attempt seed a fresh entry.
    if (r->kind == IdempotencyBegin::Kind::Started) {
      ASSERT_TRUE(command("DEL", k));
      continue;
    }
    EXPECT_EQ(*r, IdempotencyBegin::in_progress(1));
    return;
  }
  FAIL() << "the key expired before every begin";
}

TEST_F(RedisIdempotencyStoreTest, CompleteRecordsTheOutcomeOnlyForTheClaimingHash) {
  const std::string k = key("complete");
  // complete on a key never claimed reports completion_row_lost and creates nothing.
  EXPECT_EQ(complete(k, "h1", "req_1", 200, 86400),
            std::unexpected(IdempotencyStoreError::completion_row_lost()));
  EXPECT_EQ(command("EXISTS", k), Reply::of_integer(0));

  ASSERT_EQ(begin(k, "h1", 120), IdempotencyBegin::started());
  // Another hash is refused, and the claim keeps both its state and its 120-second lifetime.
  EXPECT_EQ(complete(k, "h2", "req_2", 200, 86400),
            std::unexpected(IdempotencyStoreError::completion_hash_conflict()));
  EXPECT_EQ(command("HGET", k, "state"), Reply::string("in_flight"));
  expect_about(ttl_of(k), 120);

  ASSERT_TRUE(complete(k, "h1", "req_1", 201, 86400));
  EXPECT_EQ(begin(k, "h1", 120), IdempotencyBegin::completed("req_1", 201));
  // Completion sets the lifetime passed to complete, replacing the 120 seconds of the claim.
  expect_about(ttl_of(k), 86400);

  // Completing again overwrites id, status and lifetime.
  ASSERT_TRUE(complete(k, "h1", "req_3", 500, 3600));
  EXPECT_EQ(begin(k, "h1", 120), IdempotencyBegin::completed("req_3", 500));
  expect_about(ttl_of(k), 3600);
}

TEST_F(RedisIdempotencyStoreTest, ReleaseFreesOnlyAnInFlightEntryOfItsHash) {
  const std::string missing = key("release_missing");
  // Releasing a missing key succeeds and leaves nothing behind.
  EXPECT_TRUE(release(missing, "h1"));
  EXPECT_EQ(command("EXISTS", missing), Reply::of_integer(0));

  const std::string k = key("release");
  ASSERT_EQ(begin(k, "h1", 120), IdempotencyBegin::started());
  // Release under another hash also succeeds, but the h1 claim stays.
  ASSERT_TRUE(release(k, "h2"));
  EXPECT_EQ(command("HGET", k, "request_hash"), Reply::string("h1"));
  ASSERT_TRUE(release(k, "h1"));
  EXPECT_EQ(command("EXISTS", k), Reply::of_integer(0));
  // Freed: the next begin claims it anew, and a late complete finds nothing.
  EXPECT_EQ(complete(k, "h1", "req_1", 200, 86400),
            std::unexpected(IdempotencyStoreError::completion_row_lost()));
  EXPECT_EQ(begin(k, "h1", 120), IdempotencyBegin::started());

  // A completed entry survives release: the following begin still reports the recorded outcome.
  ASSERT_TRUE(complete(k, "h1", "req_1", 200, 86400));
  ASSERT_TRUE(release(k, "h1"));
  EXPECT_EQ(begin(k, "h1", 120), IdempotencyBegin::completed("req_1", 200));
}

TEST_F(RedisIdempotencyStoreTest, RenewExtendsOnlyAnInFlightEntryOfItsHash) {
  const std::string k = key("renew");
  // Nothing to extend gives false rather than an error.
  EXPECT_EQ(renew(k, "h1", 120), false);
  EXPECT_EQ(command("EXISTS", k), Reply::of_integer(0));  // renew never creates

  ASSERT_EQ(begin(k, "h1", 30), IdempotencyBegin::started());
  // A wrong hash leaves the 30-second lifetime as it was.
  EXPECT_EQ(renew(k, "h2", 120), false);
  expect_about(ttl_of(k), 30);
  EXPECT_EQ(renew(k, "h1", 120), true);
  expect_about(ttl_of(k), 120);
  // Renew changes only the expiry, not the fields.
  EXPECT_EQ(fields_of(k), Reply::array({Reply::string("request_hash"), Reply::string("h1"),
                                        Reply::string("state"), Reply::string("in_flight")}));

  ASSERT_TRUE(complete(k, "h1", "req_1", 200, 86400));
  // A completed entry is no longer in flight, so renew refuses and the 86400-second lifetime
  // stays.
  EXPECT_EQ(renew(k, "h1", 120), false);
  expect_about(ttl_of(k), 86400);
}

TEST_F(RedisIdempotencyStoreTest, ConcurrentBeginsOnANewKeyStartExactlyOnce) {
  const std::string k = key("race");
  std::vector<std::future<app::IdempotencyStore::BeginResult>> pending;
  // Fifty begins on one key are spawned on ioc_ together, so their scripts reach the server
  // interleaved with one another.
  for (int i = 0; i < 50; ++i) {
    pending.push_back(
        boost::asio::co_spawn(ioc_, store_.begin(k, "h1", 120), boost::asio::use_future));
  }
  int started = 0;
  int in_progress = 0;
  for (auto& p : pending) {
    auto r = p.get();
    ASSERT_TRUE(r) << r.error().display();
    if (r->kind == IdempotencyBegin::Kind::Started) ++started;
    if (r->kind == IdempotencyBegin::Kind::InProgress) ++in_progress;
  }
  // One start and 49 waits, with no conflict and no second start, show that checking and claiming
  // the key happen as one step.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(in_progress, 49);
}

TEST_F(RedisIdempotencyStoreTest, ScriptsRunAgainAfterTheServerForgetsThem) {
  // A server of its own, so SCRIPT FLUSH does not reach the shared server other tests use.
  testing_support::PrivateRedis server;
  RedisIdempotencyStore own(make_client(server.url()));
  const auto flush = [&] {
    auto client = make_client(server.url());
    ASSERT_EQ(run(client.command("SCRIPT", "FLUSH")), Reply::status("OK"));
  };
  // Flushed before each kind of call, so begin, renew, release and complete each find their script
  // gone and must still succeed.
  flush();
  EXPECT_EQ(run(own.begin("k", "h1", 120)), IdempotencyBegin::started());
  flush();
  EXPECT_EQ(run(own.renew("k", "h1", 120)), true);
  flush();
  EXPECT_TRUE(run(own.release("k", "h1")));
  // This begin follows release without a flush, so it runs the script the earlier begin loaded
  // again.
  ASSERT_EQ(run(own.begin("k", "h1", 120)), IdempotencyBegin::started());
  flush();
  EXPECT_TRUE(run(own.complete("k", "h1", IdempotencyCompletion{"req_1", 200}, 60)));
  EXPECT_EQ(run(own.begin("k", "h1", 120)), IdempotencyBegin::completed("req_1", 200));
}

TEST_F(RedisIdempotencyStoreTest, RedisFailuresComeBackAsBackendWithTheirCategory) {
  const std::string not_a_hash = key("text");
  // A plain string key, so the store's hash commands meet a wrong-type error.
  ASSERT_TRUE(command("SET", not_a_hash, "x", "EX", 60));
  // The error carries only the failure's category text, not the server's message.
  const auto error_reply = std::unexpected(IdempotencyStoreError::backend("redis: error reply"));
  EXPECT_EQ(begin(not_a_hash, "h1", 120), error_reply);
  EXPECT_EQ(complete(not_a_hash, "h1", "req_1", 200, 60), error_reply);
  EXPECT_EQ(release(not_a_hash, "h1"), error_reply);
  EXPECT_EQ(renew(not_a_hash, "h1", 60), error_reply);

  testing_support::PrivateRedis server;
  RedisIdempotencyStore own(make_client(server.url()));
  // Stopped after the client is built, so every call fails with the connection category.
  server.stop();
  const auto down = std::unexpected(IdempotencyStoreError::backend("redis: connection error"));
  EXPECT_EQ(run(own.begin("k", "h1", 120)), down);
  EXPECT_EQ(run(own.complete("k", "h1", IdempotencyCompletion{"req_1", 200}, 60)), down);
  EXPECT_EQ(run(own.release("k", "h1")), down);
  EXPECT_EQ(run(own.renew("k", "h1", 60)), down);
}

}  // namespace
}  // namespace idempotency_redistest
}  // namespace kestro::infra
