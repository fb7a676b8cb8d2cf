// The vector store's readiness probe as start-up builds it, against the stand-in while it serves
// and once its port is closed.

#include "infra/probes/qdrant_probe.hpp"

#include <gtest/gtest.h>

#include "infra/probes/timed_check.hpp"
#include "support/run_blocking.hpp"
#include "support/vector_standin/vector_standin.hpp"

namespace kestro::infra::probes {
namespace qdrant_probe_test {
namespace {

using app::ProbeStatus;
using testing_support::run_blocking;
using testing_support::VectorMethod;
using testing_support::VectorStandin;

TEST(QdrantProbeAsBuilt, OkWhileServingFailWithTheClientsErrorOnceClosed) {
  auto standin = VectorStandin::start();
  ASSERT_TRUE(standin) << standin.error();
  auto client = QdrantClient::create((*standin)->url());
  ASSERT_TRUE(client) << client.error();
  const QdrantProbe probe(kProbeTimeout, *client, false);

  auto up = run_blocking(probe.check());
  EXPECT_EQ(up.status, ProbeStatus::Ok) << up.message.value_or("");
  EXPECT_EQ(up.message, std::nullopt);
  EXPECT_EQ((*standin)->requests(VectorMethod::HealthCheck).size(), 1u);

  (*standin)->stop();
  auto down = run_blocking(probe.check());
  EXPECT_EQ(down.status, ProbeStatus::Fail);
  // Refused at once: the client's error, not the time limit.
  EXPECT_TRUE(down.message && down.message->starts_with("qdrant error: status UNAVAILABLE"))
      << down.message.value_or("");
}

}  // namespace
}  // namespace qdrant_probe_test
}  // namespace kestro::infra::probes
