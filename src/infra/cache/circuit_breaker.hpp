#pragma once

// The provider circuit breaker of one process: one table of routes behind one mutex, held only for
// a lookup and a few field updates. Three counted failures in a row open a route for 60 seconds;
// then one probe is admitted, and its outcome closes the route or opens it again. Only retryable
// failures count. A probe whose admission dies unreported (the call was cancelled or its stream
// dropped) re-opens the route, so it can never stay half-open.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "application/ports/circuit_breaker.hpp"

namespace kestro::infra {

enum class CircuitState : std::uint8_t { Closed, Open, HalfOpen };

struct CircuitEntry {
  CircuitState state = CircuitState::Closed;
  std::uint32_t consecutive_failures = 0;  // saturating
  // When an open route may be probed; absent while closed and once a probe is admitted.
  std::optional<std::chrono::steady_clock::time_point> open_until;
  bool probe_in_flight = false;
  std::uint64_t probe = 0;  // names the probe in flight, so a late report ends only its own

  friend bool operator==(const CircuitEntry&, const CircuitEntry&) = default;
};

inline constexpr std::uint32_t kCircuitFailureThreshold = 3;
inline constexpr std::chrono::seconds kCircuitOpenPeriod{60};

class InMemoryCircuitBreaker final : public app::CircuitBreaker {
 public:
  // The process's monotonic clock; tests pass their own. Called only under the table's lock.
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  explicit InMemoryCircuitBreaker(MonotonicClock clock = std::chrono::steady_clock::now);
  ~InMemoryCircuitBreaker() override;

  // The route's entry, for tests and diagnostics; nullopt when it has none.
  std::optional<CircuitEntry> entry(const app::CircuitKey& key) const;
  // True once an exception escaped an operation under the lock: from then on every route is refused
  // and reports are ignored, for the life of the process.
  bool poisoned() const;

  // app::CircuitBreaker
  CheckResult check(const app::CircuitKey& key) const override;
  AcquireResult acquire(app::CircuitKey key) override;
  void record_success(app::CircuitAdmission admission) override;
  void record_failure(app::CircuitAdmission admission, bool retryable) override;

 private:
  struct Table;
  // Shared with the probes' admissions, which may outlive the breaker.
  std::shared_ptr<Table> table_;
};

}  // namespace kestro::infra
