#pragma once

// Readiness of the vector store: its gRPC health check, whose reply content is not inspected.

#include <chrono>
#include <memory>

#include "application/ports/readiness_probe.hpp"
#include "infra/probes/timed_check.hpp"
#include "infra/vector/qdrant_client.hpp"

namespace kestro::infra::probes {

class QdrantProbe final : public app::ReadinessProbe {
 public:
  QdrantProbe(std::chrono::nanoseconds timeout, std::shared_ptr<QdrantClient> client, bool flag)
      : timeout_(timeout), client_(std::move(client)), flag_(flag) {}

  // app::ReadinessProbe
  std::string_view name() const override { return "qdrant"; }
  bool flag() const override { return flag_; }
  app::Awaitable<app::ProbeOutcome> check() const override;

 private:
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<QdrantClient> client_;
  bool flag_;
};

}  // namespace kestro::infra::probes
