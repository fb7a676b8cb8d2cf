// Readiness probes without outside servers: the PONG test, the time limit, the secret provider's
// health, and the vector store through the in-process stand-in.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "infra/probes/qdrant_probe.hpp"
#include "infra/probes/redis_probe.hpp"
#include "infra/probes/secrets_probe.hpp"
#include "infra/probes/timed_check.hpp"
#include "support/fakes/fake_secret_provider.hpp"
#include "support/run_blocking.hpp"
#include "support/vector_standin/vector_standin.hpp"

namespace kestro::infra::probes {
namespace probes_test {
namespace {

namespace asio = boost::asio;
using app::ProbeOutcome;
using app::ProbeStatus;
using redis::RedisError;
using redis::Reply;
using testing_support::run_blocking;

// A nullopt failure means the reply counts as PONG in any case, as status or bulk string. Text of
// any other length is quoted in the message. Non-text replies and client errors carry the client's
// error text after "redis error: ".
TEST(RedisPingFailure, AcceptsPongInAnyCaseAndNamesEverythingElse) {
  struct Row {
    std::string name;
    redis::RedisClient::Result reply;
    std::optional<std::string> failure;
  };
  const std::vector<Row> rows = {
      {"status PONG", Reply::status("PONG"), std::nullopt},
      {"lower case", Reply::status("pong"), std::nullopt},
      {"mixed case bulk string", Reply::string("PoNg"), std::nullopt},
      {"five bytes", Reply::status("PONG!"), "redis PING devolvió \"PONG!\" en lugar de PONG"},
      {"three bytes", Reply::string("PON"), "redis PING devolvió \"PON\" en lugar de PONG"},
      {"escaped", Reply::string("a\"b\\c\n\x01"),
       "redis PING devolvió \"a\\\"b\\\\c\\n\\u{1}\" en lugar de PONG"},
      {"not text", Reply::of_integer(1),
       "redis error: unexpected reply: expected text, got Integer"},
      {"client error", std::unexpected(RedisError::timeout("no reply within 500 ms")),
       "redis error: timed out: no reply within 500 ms"},
      {"error reply", std::unexpected(RedisError::error_reply("NOAUTH Authentication required.")),
       "redis error: error reply: NOAUTH Authentication required."},
  };
  for (const Row& r : rows) {
    // Tags any failing expectation with the row's name, so a failure says which case broke.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ping_failure(r.reply), r.failure);
  }
}

// The limit is cut to whole milliseconds, not rounded. 2,999,999 ns is 2.999999 ms and prints as
// 2, and kProbeTimeout prints as 1500.
TEST(ProbeTimeoutMessage, NamesTheConfiguredLimitInWholeMilliseconds) {
  EXPECT_EQ(probe_timeout_message("postgres", kProbeTimeout),
            "timeout 1500 ms consultando postgres");
  EXPECT_EQ(probe_timeout_message("redis", std::chrono::nanoseconds(2'999'999)),
            "timeout 2 ms consultando redis");
}

// Completes at once with the given result, like an operation that finishes well inside the limit.
app::Awaitable<std::optional<std::string>> answer(std::optional<std::string> result) {
  co_return result;
}

// Waits an hour on a timer, so only cancellation can end it early. The timeout case below depends
// on that.
app::Awaitable<std::optional<std::string>> never_answers() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::nullopt;
}

// timed_check turns nullopt into Ok with no message, and a message into Fail carrying that
// message. A limit reached first gives Fail with the timeout message naming the probe and the
// limit.
TEST(TimedCheck, OkFailOrTimeoutFromWhicheverFinishesFirst) {
  // Long enough that a ready answer always wins on a loaded machine.
  const auto limit = std::chrono::milliseconds(1000);
  ProbeOutcome ok = run_blocking(timed_check("redis", limit, answer(std::nullopt)));
  EXPECT_EQ(ok.status, ProbeStatus::Ok);
  EXPECT_EQ(ok.message, std::nullopt);

  ProbeOutcome failed = run_blocking(timed_check("redis", limit, answer("redis error: x")));
  EXPECT_EQ(failed.status, ProbeStatus::Fail);
  EXPECT_EQ(failed.message, "redis error: x");

  // The abandoned operation is cancelled, so this returns instead of waiting an hour.
  ProbeOutcome late = run_blocking(timed_check("qdrant", limit, never_answers()));
  EXPECT_EQ(late.status, ProbeStatus::Fail);
  EXPECT_EQ(late.message, "timeout 1000 ms consultando qdrant");
}

// The coroutine's executor is an any_io_executor. target<> yields non-null only when the object
// underneath is a strand, which shows whether timed_check ran the operation on one.
app::Awaitable<std::optional<std::string>> note_strand(bool& on_strand) {
  auto executor = co_await asio::this_coro::executor;
  on_strand = executor.target<asio::strand<asio::any_io_executor>>() != nullptr;
  co_return std::nullopt;
}

// On a multi-threaded executor the winner's cancel of the loser could otherwise run on one
// thread while the loser completes on another.
TEST(TimedCheck, RacesTheOperationAgainstTheTimerOnAStrand) {
  // Written inside the coroutine and read only after run_blocking has returned.
  bool on_strand = false;
  ProbeOutcome ok = run_blocking(timed_check("redis", kProbeTimeout, note_strand(on_strand)));
  EXPECT_EQ(ok.status, ProbeStatus::Ok);
  EXPECT_TRUE(on_strand);
}

// The local provider never reaches Fail; a broken backend would.
class FailedProvider final : public app::SecretProvider {
 public:
  // Only health() tells this provider apart: it reports Fail with its message, while seal and open
  // both refuse with no_kek.
  std::uint32_t key_version() const override { return 1; }
  app::SecretProviderHealth health() const override {
    return app::SecretProviderHealth::fail("backend caído");
  }
  SealResult seal(app::SecretPurpose, app::SecretBytes) const override {
    return std::unexpected(app::SecretProviderError::no_kek());
  }
  OpenResult open(app::SecretPurpose, std::vector<std::uint8_t>) const override {
    return std::unexpected(app::SecretProviderError::no_kek());
  }
};

// Each provider health maps to the outcome of the same kind, keeping its message: ready gives ok,
// a missing KEK gives warn "KEK ausente", and a failed backend gives fail with the backend's text.
TEST(SecretsProbe, MapsTheProviderHealthOneToOne) {
  struct Row {
    std::string name;
    std::shared_ptr<const app::SecretProvider> provider;
    ProbeOutcome expected;
  };
  const std::vector<Row> rows = {
      {"ready", std::make_shared<testing_support::FakeSecretProvider>(1, true),
       ProbeOutcome::ok(0)},
      {"degraded", std::make_shared<testing_support::FakeSecretProvider>(1, false),
       ProbeOutcome::warn(0, "KEK ausente")},
      {"failed", std::make_shared<FailedProvider>(), ProbeOutcome::fail(0, "backend caído")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The probe shares ownership of the provider through the row's shared_ptr. Its name and flag
    // are the same for every row.
    const SecretsProbe probe(r.provider);
    EXPECT_EQ(probe.name(), "secrets");
    EXPECT_FALSE(probe.flag());
    EXPECT_EQ(run_blocking(probe.check()), r.expected);
  }
}

class QdrantProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    auto standin = testing_support::VectorStandin::start();
    ASSERT_TRUE(standin) << standin.error();
    standin_ = std::move(*standin);
    auto client = QdrantClient::create(standin_->url());
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
  }
  std::unique_ptr<testing_support::VectorStandin> standin_;
  std::shared_ptr<QdrantClient> client_;
};

TEST_F(QdrantProbeTest, HealthyUnavailableAndSlowServer) {
  using testing_support::VectorFault;
  using testing_support::VectorMethod;
  // The third argument is what flag() reports: false for this probe, true for the temporary one
  // checked next.
  const QdrantProbe probe(std::chrono::milliseconds(2000), client_, false);
  EXPECT_EQ(probe.name(), "qdrant");
  EXPECT_FALSE(probe.flag());
  EXPECT_TRUE(QdrantProbe(kProbeTimeout, client_, true).flag());

  ProbeOutcome ok = run_blocking(probe.check());
  EXPECT_EQ(ok.status, ProbeStatus::Ok) << ok.message.value_or("");

  standin_->inject(VectorMethod::HealthCheck,
                   VectorFault::failure(GrpcCode::Unavailable, "draining"));
  ProbeOutcome down = run_blocking(probe.check());
  EXPECT_EQ(down.status, ProbeStatus::Fail);
  EXPECT_EQ(down.message, "qdrant error: status UNAVAILABLE: draining");

  // A 30 s delay against the 2000 ms limit, so the probe's timer ends the check first and the
  // message names 2000 ms.
  standin_->inject(VectorMethod::HealthCheck, VectorFault::slow(std::chrono::seconds(30)));
  ProbeOutcome slow = run_blocking(probe.check());
  EXPECT_EQ(slow.status, ProbeStatus::Fail);
  EXPECT_EQ(slow.message, "timeout 2000 ms consultando qdrant");
}

}  // namespace
}  // namespace probes_test
}  // namespace kestro::infra::probes
