/*
 * Calls the vector store's health check inside timed_check. Any successful reply counts as
 * healthy, and a failure becomes a message prefixed "qdrant error".
 */
#include "infra/probes/qdrant_probe.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestro::infra::probes {
namespace qdrant_probe_local {
namespace {

// The shared_ptr copy in the coroutine frame keeps the client alive while the check is pending.
app::Awaitable<std::optional<std::string>> health(std::shared_ptr<QdrantClient> client) {
  auto reply = co_await client->health_check();
  if (!reply) co_return "qdrant error: " + reply.error().display();
  co_return std::nullopt;
}

}  // namespace
}  // namespace qdrant_probe_local

app::Awaitable<app::ProbeOutcome> QdrantProbe::check() const {
  return timed_check(name(), timeout_, qdrant_probe_local::health(client_));
}

}  // namespace kestro::infra::probes
