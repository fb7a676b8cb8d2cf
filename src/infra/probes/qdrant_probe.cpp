#include "infra/probes/qdrant_probe.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestro::infra::probes {
namespace {

app::Awaitable<std::optional<std::string>> health(std::shared_ptr<QdrantClient> client) {
  auto reply = co_await client->health_check();
  if (!reply) co_return "qdrant error: " + reply.error().display();
  co_return std::nullopt;
}

}  // namespace

app::Awaitable<app::ProbeOutcome> QdrantProbe::check() const {
  return timed_check(name(), timeout_, health(client_));
}

}  // namespace kestro::infra::probes
