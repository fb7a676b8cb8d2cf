// The verified-secret memo on its own: what it remembers, for how long, and how much.

#include "api/middleware/verified_key_memo.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::api {
namespace verified_key_memo_test {
namespace {

using namespace std::chrono_literals;

// Time moves only when a test advances now, so lifetimes are tested without sleeping.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
};

// The now function reads the clock by reference, so the clock must outlive the memo. Defaults are
// a capacity of 100 over 4 shards.
VerifiedKeyMemo::Options options_on(ManualClock& clock, std::size_t capacity = 100,
                                    std::size_t shards = 4) {
  VerifiedKeyMemo::Options options;
  options.capacity = capacity;
  options.shards = shards;
  options.now = [&clock] { return clock.now; };
  return options;
}

// A hit needs the same key id, the same stored hash and the exact secret. A change of case, an
// empty secret or a rotated hash all miss.
TEST(VerifiedKeyMemo, RemembersOnlyTheSameSecretAgainstTheSameHash) {
  ManualClock clock;
  VerifiedKeyMemo memo(options_on(clock));
  memo.remember("key_1", "$hash-a", "secret");

  struct Case {
    const char* name;
    const char* key_id;
    const char* stored_hash;
    const char* secret;
    bool hit;
  };
  // Every row except "same" changes one of the three inputs to show that input alone decides a
  // miss.
  const Case cases[] = {
      {"same", "key_1", "$hash-a", "secret", true},
      {"other secret", "key_1", "$hash-a", "secreT", false},
      {"empty secret", "key_1", "$hash-a", "", false},
      {"rotated hash", "key_1", "$hash-b", "secret", false},
      {"other key", "key_2", "$hash-a", "secret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memo.remembers(c.key_id, c.stored_hash, c.secret), c.hit);
  }
}

// Forgetting an unknown key does nothing, and forgetting one key leaves the other, so size is 1.
TEST(VerifiedKeyMemo, ForgetDropsOnlyThatKey) {
  ManualClock clock;
  VerifiedKeyMemo memo(options_on(clock));
  memo.remember("key_1", "$hash", "secret");
  memo.remember("key_2", "$hash", "secret");
  memo.forget("key_1");
  memo.forget("key_unknown");
  EXPECT_FALSE(memo.remembers("key_1", "$hash", "secret"));
  EXPECT_TRUE(memo.remembers("key_2", "$hash", "secret"));
  EXPECT_EQ(memo.size(), 1U);
  // A forgotten key's last-use stamp is due again.
  EXPECT_TRUE(memo.stamp_due("key_1", std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now())));
}

// An entry still hits 299 s after remember and misses at 300 s. The expired entry is also removed,
// as the size of 0 shows.
TEST(VerifiedKeyMemo, EntriesExpireAfterTheirLifetime) {
  ManualClock clock;
  VerifiedKeyMemo memo(options_on(clock));
  memo.remember("key_1", "h", "s");
  clock.now += 299s;
  EXPECT_TRUE(memo.remembers("key_1", "h", "s"));
  clock.now += 1s;
  EXPECT_FALSE(memo.remembers("key_1", "h", "s"));
  EXPECT_EQ(memo.size(), 0u);
  // A new verify starts a new lifetime.
  memo.remember("key_1", "h", "s");
  EXPECT_TRUE(memo.remembers("key_1", "h", "s"));
}

// With one shard the capacity of 8 is exact. Looking up key_0 makes it the most recent, so adding
// key_8 pushes out key_1, now the least recently used.
TEST(VerifiedKeyMemo, StaysWithinItsBoundDroppingTheLeastRecentlyUsed) {
  ManualClock clock;
  VerifiedKeyMemo memo(options_on(clock, 8, 1));
  for (int i = 0; i < 8; ++i) memo.remember("key_" + std::to_string(i), "h", "s");
  EXPECT_TRUE(memo.remembers("key_0", "h", "s"));  // now the most recent
  memo.remember("key_8", "h", "s");
  EXPECT_EQ(memo.size(), 8u);
  EXPECT_TRUE(memo.remembers("key_0", "h", "s"));
  EXPECT_FALSE(memo.remembers("key_1", "h", "s"));
  EXPECT_TRUE(memo.remembers("key_8", "h", "s"));
}

// Eight threads each add 5,000 distinct keys, 40,000 in all, into a capacity of 1,000 over 16
// shards.
TEST(VerifiedKeyMemo, ManyThreadsOfDistinctKeysKeepTheBound) {
  ManualClock clock;
  VerifiedKeyMemo memo(options_on(clock, 1'000, 16));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&memo, t] {
      for (int i = 0; i < 5'000; ++i) {
        const std::string id = "key_" + std::to_string(t) + "_" + std::to_string(i);
        memo.remember(id, "h", "s");
        // Other threads may already have pushed it out: only the bound is certain.
        (void)memo.remembers(id, "h", "s");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The upper bound must hold under concurrency. The lower bound shows eviction trims to about the
  // capacity rather than emptying shards.
  EXPECT_LE(memo.size(), 1'000u);
  EXPECT_GT(memo.size(), 900u);
}

// A key that is not remembered is always due. For a remembered key a stamp within one second of
// the last due one is held off, and a stamp earlier than the last is due.
TEST(VerifiedKeyMemo, LastUseStampsOfOneKeyAreCoalescedPerSecond) {
  ManualClock clock;
  VerifiedKeyMemo memo(options_on(clock));
  // A fixed instant, so the arithmetic below is exact whatever the real clock says.
  const domain::Timestamp t0{std::chrono::seconds(1'900'000'000)};
  EXPECT_TRUE(memo.stamp_due("unknown", t0));
  EXPECT_TRUE(memo.stamp_due("unknown", t0));  // not remembered: never coalesced

  memo.remember("key_1", "h", "s");
  EXPECT_TRUE(memo.stamp_due("key_1", t0));
  EXPECT_FALSE(memo.stamp_due("key_1", t0 + 999ms));
  EXPECT_TRUE(memo.stamp_due("key_1", t0 + 1s));
  EXPECT_TRUE(memo.stamp_due("key_1", t0 - 1h));  // a clock set back is never held off
}

}  // namespace
}  // namespace verified_key_memo_test
}  // namespace kestro::api
