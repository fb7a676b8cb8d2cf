/*
 * Answers the secrets readiness check by mapping the provider's health state straight to a probe
 * outcome, with no I/O.
 */
#include "infra/probes/secrets_probe.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestro::infra::probes {
namespace secrets_probe_local {
namespace {

app::ProbeOutcome outcome_of(app::SecretProviderHealth health) {
  using State = app::SecretProviderHealth::State;
  switch (health.state) {
    case State::Ready:
      return app::ProbeOutcome::ok(0);
    case State::Degraded:
      return app::ProbeOutcome::warn(0, std::move(health.reason));
    case State::Fail:
      return app::ProbeOutcome::fail(0, std::move(health.reason));
  }
  // The three cases above each return; any other state value would make this undefined behaviour.
  std::unreachable();
}

}  // namespace
}  // namespace secrets_probe_local

app::Awaitable<app::ProbeOutcome> SecretsProbe::check() const {
  // Nothing here awaits, so the coroutine finishes without suspending.
  co_return secrets_probe_local::outcome_of(provider_->health());
}

}  // namespace kestro::infra::probes
