// The PostgreSQL readiness probe against the server of scripts/test and one that never answers.

#include "infra/probes/postgres_probe.hpp"

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/silent_listener.hpp"
#include "support/test_env.hpp"

namespace kestro::infra::probes {
namespace postgres_probe_pgtest {
namespace {

namespace asio = boost::asio;
using app::ProbeOutcome;
using app::ProbeStatus;

// Fixture that runs the io_context on two threads for the whole test. The probe's coroutine and
// the pool's I/O keep moving while the test thread blocks on a future.
class PostgresProbeTest : public testing::Test {
 protected:
  // The work guard keeps each run() from returning while nothing is queued yet. Without it, the
  // threads could exit before the probe is spawned.
  PostgresProbeTest() : guard_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~PostgresProbeTest() override {
    // Releasing the guard lets each run() return once the remaining work is done, so the joins
    // below can complete.
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  // Builds a pool for the URL and checks the probe's fixed name and flag. It then blocks the test
  // thread on the spawned check's future, and closes the pool before it goes out of scope.
  ProbeOutcome check(const std::string& url, std::chrono::nanoseconds timeout) {
    pg::PoolOptions options;
    options.url = url;
    pg::Pool pool(ioc_.get_executor(), options);
    const PostgresProbe probe(pool, timeout);
    EXPECT_EQ(probe.name(), "postgres");
    EXPECT_FALSE(probe.flag());
    ProbeOutcome outcome = asio::co_spawn(ioc_, probe.check(), asio::use_future).get();
    pool.close();
    return outcome;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

TEST_F(PostgresProbeTest, OkWhenSelectOneRuns) {
  // A limit far above a loaded machine's connect and query.
  ProbeOutcome outcome = check(testing_support::test_database_url(), std::chrono::seconds(30));
  EXPECT_EQ(outcome.status, ProbeStatus::Ok) << outcome.message.value_or("");
  EXPECT_EQ(outcome.message, std::nullopt);
}

// The silent listener accepts TCP but never answers, and the URL's connect_timeout of 30 s is far
// above the 200 ms probe limit. Only the probe's own limit can end the check, so the message names
// 200 ms.
TEST_F(PostgresProbeTest, ServerThatNeverAnswersTimesOutWithTheConfiguredLimit) {
  testing_support::SilentListener silent;
  const std::string url = "postgresql://postgres@127.0.0.1:" + std::to_string(silent.port()) +
                          "/kestro_test?connect_timeout=30";
  ProbeOutcome outcome = check(url, std::chrono::milliseconds(200));
  EXPECT_EQ(outcome.status, ProbeStatus::Fail);
  EXPECT_EQ(outcome.message, "timeout 200 ms consultando postgres");
}

}  // namespace
}  // namespace postgres_probe_pgtest
}  // namespace kestro::infra::probes
