// The Redis readiness probe against the Redis of scripts/test, a closed port and a silent one.

#include "infra/probes/redis_probe.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/private_redis.hpp"
#include "support/silent_listener.hpp"
#include "support/test_env.hpp"

namespace kestro::infra::probes {
namespace redis_probe_redistest {
namespace {

namespace asio = boost::asio;
using app::ProbeOutcome;
using app::ProbeStatus;

class RedisProbeTest : public testing::Test {
 protected:
  RedisProbeTest() : guard_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~RedisProbeTest() override {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  ProbeOutcome check(const std::string& url, redis::ClientOptions options = {}) {
    auto client = redis::build_redis_client(ioc_.get_executor(), url, options);
    EXPECT_TRUE(client);
    const RedisProbe probe(std::move(*client));
    EXPECT_EQ(probe.name(), "redis");
    EXPECT_FALSE(probe.flag());
    return asio::co_spawn(ioc_, probe.check(), asio::use_future).get();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

TEST_F(RedisProbeTest, OkWhenRedisAnswersPong) {
  ProbeOutcome outcome = check(testing_support::test_redis_url());
  EXPECT_EQ(outcome.status, ProbeStatus::Ok);
  EXPECT_EQ(outcome.message, std::nullopt);
}

TEST_F(RedisProbeTest, FailsWithTheClientsErrorWhenRedisIsDownOrSilent) {
  const std::string closed = "redis://127.0.0.1:" + std::to_string(testing_support::free_port());
  ProbeOutcome down = check(closed);
  EXPECT_EQ(down.status, ProbeStatus::Fail);
  EXPECT_TRUE(down.message->starts_with("redis error: connection error: 127.0.0.1:"))
      << *down.message;

  testing_support::SilentListener silent;
  // The client's own reply limit ends the check before the probe's (cut well below it here, so
  // a slow machine cannot let the probe's fire first).
  ProbeOutcome mute = check("redis://127.0.0.1:" + std::to_string(silent.port()),
                            {.response_timeout = std::chrono::milliseconds(100)});
  EXPECT_EQ(mute.status, ProbeStatus::Fail);
  EXPECT_EQ(mute.message, "redis error: timed out: no reply within 100 ms");
}

}  // namespace
}  // namespace redis_probe_redistest
}  // namespace kestro::infra::probes
