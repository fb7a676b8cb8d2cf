// A chat request's claim against the Redis of scripts/test: renewed while held so it outlives its
// lifetime, left to lapse once its holder is dropped, and no longer renewed after a release or a
// completion. Lifetimes are cut to two seconds so the test waits about that long, not two minutes;
// renewals come twenty times per lifetime, so a slow machine does not let a held claim lapse.

#include "application/usecases/chat/chat_claim.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "infra/cache/idempotency.hpp"
#include "infra/cache/redis_fixture.hpp"

namespace kestro::app {
namespace chat_claim_redistest {
namespace {

using namespace std::chrono_literals;

constexpr ChatClaimTiming kQuick{.claim_ttl_secs = 2, .renew_every = 100ms,
                                 .completed_ttl_secs = 600};

class ChatClaimRedis : public testing_support::RedisAdapterTest {
 protected:
  ChatClaimRedis() : store_(std::make_shared<infra::RedisIdempotencyStore>(make_client_copy())) {}

  infra::redis::RedisClient make_client_copy() { return make_client(testing_support::test_redis_url()); }

  // Remaining lifetime in milliseconds; -2 when the key is gone.
  std::int64_t pttl(const std::string& k) { return command("PTTL", k).value().integer; }

  void claim(const std::string& k) {
    auto begun = run(store_->begin(k, "hash", kQuick.claim_ttl_secs));
    ASSERT_TRUE(begun.has_value());
    ASSERT_EQ(begun->kind, IdempotencyBegin::Kind::Started);
  }

  std::shared_ptr<infra::RedisIdempotencyStore> store_;
};

TEST_F(ChatClaimRedis, HeldClaimOutlivesItsLifetimeAndAnAbandonedOneLapses) {
  const std::string k = key("held");
  claim(k);
  std::optional<ChatClaim> holder(std::in_place, store_, k, "hash", kQuick);
  holder->start_renewal(ioc_.get_executor());

  std::this_thread::sleep_for(2600ms);  // longer than the two-second claim
  EXPECT_GT(pttl(k), 0) << "a held claim must still be there";

  holder.reset();  // the request is dropped without release or completion
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pttl(k) != -2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(pttl(k), -2) << "an abandoned claim must lapse";
}

TEST_F(ChatClaimRedis, ReleaseAndCompletionStopTheRenewal) {
  const std::string released = key("released");
  claim(released);
  ChatClaim a(store_, released, "hash", kQuick);
  a.start_renewal(ioc_.get_executor());
  run(a.release());
  EXPECT_EQ(pttl(released), -2);
  EXPECT_FALSE(a.is_held());

  const std::string completed = key("completed");
  claim(completed);
  ChatClaim b(store_, completed, "hash", kQuick);
  b.start_renewal(ioc_.get_executor());
  EXPECT_TRUE(run(b.complete("req-1", 200)));
  std::this_thread::sleep_for(500ms);  // five renewal periods
  const auto left = pttl(completed);
  EXPECT_GT(left, 500'000) << "the completed lifetime must not be cut back to the claim's";
  auto again = run(store_->begin(completed, "hash", 1));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, IdempotencyBegin::completed("req-1", 200));
  // Once settled, the claim does nothing more.
  EXPECT_FALSE(run(b.complete("req-2", 500)));
}

}  // namespace
}  // namespace chat_claim_redistest
}  // namespace kestro::app
