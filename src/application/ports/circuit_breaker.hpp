#pragma once

// Admission of provider calls per route, so a route that keeps failing is refused at once for a
// while instead of being called. InMemoryCircuitBreaker in production.
//
//   auto admission = breaker.acquire(key);
//   if (!admission) return admission.error();           // CircuitOpen
//   auto answer = co_await provider.chat(...);
//   if (answer) breaker.record_success(std::move(*admission));
//   else breaker.record_failure(std::move(*admission), answer.error().retryable);
//
// A call that is cancelled simply drops its admission. Synchronous: the breaker never waits on
// anything but its own short lock, and an admission must be able to report from a destructor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "application/ports/provider_error.hpp"

namespace kestro::app {

// A route: the provider id and the model name sent to it, compared byte for byte.
struct CircuitKey {
  std::string provider_id;
  std::string model;

  friend bool operator==(const CircuitKey&, const CircuitKey&) = default;
};

struct CircuitKeyHash {
  std::size_t operator()(const CircuitKey& key) const noexcept;
};

// The refusal: kind CircuitOpen, retryable, "circuit breaker del proveedor abierto".
ProviderError circuit_open_error();

// Told when a probe's admission dies without its outcome having been reported.
class CircuitProbeOwner {
 public:
  virtual void probe_abandoned(const CircuitKey& key, std::uint64_t probe) noexcept = 0;

 protected:
  ~CircuitProbeOwner() = default;
};

// One admitted call, kept until its outcome is reported to the breaker that admitted it. Move-only.
// A probe's admission destroyed unreported counts as a failed probe.
class CircuitAdmission {
 public:
  // A call admitted on a closed route.
  explicit CircuitAdmission(CircuitKey key) : key_(std::move(key)) {}
  // The probe of a route due for one; `probe` is not 0 and names this probe.
  CircuitAdmission(CircuitKey key, std::uint64_t probe, std::shared_ptr<CircuitProbeOwner> owner)
      : key_(std::move(key)), probe_(probe), owner_(std::move(owner)) {}

  CircuitAdmission(CircuitAdmission&& other) noexcept = default;
  CircuitAdmission& operator=(CircuitAdmission&& other) noexcept {
    if (this != &other) {
      abandon();
      key_ = std::move(other.key_);
      probe_ = other.probe_;
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  CircuitAdmission(const CircuitAdmission&) = delete;
  CircuitAdmission& operator=(const CircuitAdmission&) = delete;
  ~CircuitAdmission() { abandon(); }

  const CircuitKey& key() const { return key_; }
  bool is_probe() const { return probe_ != 0; }
  // 0 for a call admitted on a closed route.
  std::uint64_t probe() const { return probe_; }

 private:
  friend class CircuitBreaker;

  void abandon() noexcept {
    if (auto owner = std::move(owner_)) owner->probe_abandoned(key_, probe_);
  }

  CircuitKey key_;
  std::uint64_t probe_ = 0;
  std::shared_ptr<CircuitProbeOwner> owner_;  // set for a probe until its outcome is reported
};

class CircuitBreaker {
 public:
  using CheckResult = std::expected<void, ProviderError>;
  using AcquireResult = std::expected<CircuitAdmission, ProviderError>;

  virtual ~CircuitBreaker() = default;

  // Whether the route would be admitted now; changes nothing. For filtering candidate routes.
  [[nodiscard]] virtual CheckResult check(const CircuitKey& key) const = 0;

  // Admits a call on the route, taking the probe when the route is due for one; the refusal
  // (circuit_open_error) while it is open or its probe runs.
  [[nodiscard]] virtual AcquireResult acquire(CircuitKey key) = 0;

  // The admitted call succeeded: the route closes with no failures counted.
  virtual void record_success(CircuitAdmission admission) = 0;

  // The admitted call failed. Retryable failures count toward opening the route and re-open it
  // after a failed probe; a non-retryable one counts nowhere, but ends a probe with the route
  // closed (the provider did answer).
  virtual void record_failure(CircuitAdmission admission, bool retryable) = 0;

 protected:
  // The admission's outcome is being reported: its destructor must no longer count it.
  static void settle(CircuitAdmission& admission) { admission.owner_.reset(); }
};

}  // namespace kestro::app
