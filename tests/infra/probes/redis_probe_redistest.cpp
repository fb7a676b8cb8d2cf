// The Redis readiness probe against the Redis of scripts/test, a closed port, a silent one and
// one that turns clients away.

#include "infra/probes/redis_probe.hpp"

#include <chrono>
#include <csignal>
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
#include "support/stalling_proxy.hpp"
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
    // As the server's main does: hiredis writes with write(), and a server that closed the
    // connection is an outcome, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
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

// Redis at maxclients accepts, answers an error and closes. One check fails with it and leaves
// nothing behind: no connection is tried again until something needs one.
TEST_F(RedisProbeTest, ACheckAgainstAServerTurningClientsAwayMakesOneAttempt) {
  auto target = redis::parse_redis_url(testing_support::test_redis_url());
  ASSERT_TRUE(target) << target.error();
  testing_support::StallingProxy full(target->port);
  full.refuse_new(true);
  auto client = redis::build_redis_client(ioc_.get_executor(), full.url());
  ASSERT_TRUE(client);
  const RedisProbe probe(std::move(*client));  // lives on, as in the server

  ProbeOutcome outcome = asio::co_spawn(ioc_, probe.check(), asio::use_future).get();
  EXPECT_EQ(outcome.status, ProbeStatus::Fail);
  EXPECT_TRUE(outcome.message->starts_with("redis error: ")) << *outcome.message;
  // A reconnect loop would have made thousands of connections by then.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(full.refused(), 1u);
}

}  // namespace
}  // namespace redis_probe_redistest
}  // namespace kestro::infra::probes
