#pragma once

// Readiness of the secret provider: its health, fixed when it was built. No I/O, no time limit.

#include <memory>

#include "application/ports/readiness_probe.hpp"
#include "application/ports/secret_provider.hpp"

namespace kestro::infra::probes {

class SecretsProbe final : public app::ReadinessProbe {
 public:
  explicit SecretsProbe(std::shared_ptr<const app::SecretProvider> provider)
      : provider_(std::move(provider)) {}

  // app::ReadinessProbe
  std::string_view name() const override { return "secrets"; }
  // Ready is ok, Degraded warn, Fail fail, with the provider's reason; latency 0.
  app::Awaitable<app::ProbeOutcome> check() const override;

 private:
  std::shared_ptr<const app::SecretProvider> provider_;
};

}  // namespace kestro::infra::probes
