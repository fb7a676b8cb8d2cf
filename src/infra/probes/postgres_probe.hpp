#pragma once

// Readiness of PostgreSQL: "SELECT 1" on a pooled connection (acquiring it, and so connecting,
// counts inside the time limit).

#include <chrono>

#include "application/ports/readiness_probe.hpp"
#include "infra/pg/pool.hpp"
#include "infra/probes/timed_check.hpp"

namespace kestro::infra::probes {

class PostgresProbe final : public app::ReadinessProbe {
 public:
  explicit PostgresProbe(pg::Pool pool, std::chrono::nanoseconds timeout = kProbeTimeout)
      : pool_(std::move(pool)), timeout_(timeout) {}

  // app::ReadinessProbe
  std::string_view name() const override { return "postgres"; }
  app::Awaitable<app::ProbeOutcome> check() const override;

 private:
  pg::Pool pool_;  // a handle sharing the server's pool
  std::chrono::nanoseconds timeout_;
};

}  // namespace kestro::infra::probes
