#pragma once

// Readiness of Redis: PING through the shared client, answered "PONG" (any letter case).

#include <chrono>
#include <optional>
#include <string>

#include "application/ports/readiness_probe.hpp"
#include "infra/probes/timed_check.hpp"
#include "infra/redis/redis_client.hpp"

namespace kestro::infra::probes {

class RedisProbe final : public app::ReadinessProbe {
 public:
  explicit RedisProbe(redis::RedisClient client, std::chrono::nanoseconds timeout = kProbeTimeout)
      : client_(std::move(client)), timeout_(timeout) {}

  // app::ReadinessProbe
  std::string_view name() const override { return "redis"; }
  app::Awaitable<app::ProbeOutcome> check() const override;

 private:
  redis::RedisClient client_;
  std::chrono::nanoseconds timeout_;
};

// The fail message for a PING result, or nullopt when it is a PONG.
std::optional<std::string> ping_failure(const redis::RedisClient::Result& result);

}  // namespace kestro::infra::probes
