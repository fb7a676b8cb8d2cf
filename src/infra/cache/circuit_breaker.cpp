#include "infra/cache/circuit_breaker.hpp"

#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace kestro::infra {

struct InMemoryCircuitBreaker::Table final : app::CircuitProbeOwner,
                                             std::enable_shared_from_this<Table> {
  explicit Table(MonotonicClock c) : clock(std::move(c)) {}

  // Runs `op` with the lock held. An exception inside poisons the table for good: the entry it was
  // changing may be half-updated, and refusing everything is the safe way to stop.
  template <typename Op>
  void locked(Op&& op) noexcept {
    std::lock_guard lock(mu);
    if (poisoned) return;
    try {
      op();
    } catch (...) {
      poisoned = true;
    }
  }

  void open(CircuitEntry& e, std::uint32_t failures) {
    e.state = CircuitState::Open;
    e.open_until = clock() + kCircuitOpenPeriod;
    e.consecutive_failures = failures;
    e.probe_in_flight = false;
    e.probe = 0;
  }

  bool is_current_probe(const app::CircuitKey& key, std::uint64_t probe, CircuitEntry** found) {
    auto it = entries.find(key);
    if (it == entries.end() || !it->second.probe_in_flight || it->second.probe != probe) {
      return false;
    }
    *found = &it->second;
    return true;
  }

  // app::CircuitProbeOwner: a probe ended without a report counts as a failed one, unless a report
  // from another call has already ended it.
  void probe_abandoned(const app::CircuitKey& key, std::uint64_t probe) noexcept override {
    locked([&] {
      CircuitEntry* e = nullptr;
      if (is_current_probe(key, probe, &e)) open(*e, kCircuitFailureThreshold);
    });
  }

  MonotonicClock clock;
  mutable std::mutex mu;
  bool poisoned = false;
  std::uint64_t last_probe = 0;
  std::unordered_map<app::CircuitKey, CircuitEntry, app::CircuitKeyHash> entries;
};

InMemoryCircuitBreaker::InMemoryCircuitBreaker(MonotonicClock clock)
    : table_(std::make_shared<Table>(std::move(clock))) {}

InMemoryCircuitBreaker::~InMemoryCircuitBreaker() = default;

std::optional<CircuitEntry> InMemoryCircuitBreaker::entry(const app::CircuitKey& key) const {
  std::lock_guard lock(table_->mu);
  auto it = table_->entries.find(key);
  if (it == table_->entries.end()) return std::nullopt;
  return it->second;
}

bool InMemoryCircuitBreaker::poisoned() const {
  std::lock_guard lock(table_->mu);
  return table_->poisoned;
}

auto InMemoryCircuitBreaker::check(const app::CircuitKey& key) const -> CheckResult {
  bool admit = false;
  table_->locked([&] {
    auto it = table_->entries.find(key);
    if (it == table_->entries.end()) {
      admit = true;
      return;
    }
    const CircuitEntry& e = it->second;
    switch (e.state) {
      case CircuitState::Closed: admit = true; return;
      case CircuitState::Open: admit = !e.open_until || *e.open_until <= table_->clock(); return;
      case CircuitState::HalfOpen: admit = !e.probe_in_flight; return;
    }
  });
  if (!admit) return std::unexpected(app::circuit_open_error());
  return {};
}

auto InMemoryCircuitBreaker::acquire(app::CircuitKey key) -> AcquireResult {
  // 0: refused; 1: admitted on a closed route; otherwise the probe's number.
  std::uint64_t admitted = 0;
  table_->locked([&] {
    // A route without an entry is closed; admitting it needs no entry, which spares the hot
    // path an allocation per call.
    auto it = table_->entries.find(key);
    if (it == table_->entries.end()) {
      admitted = 1;
      return;
    }
    CircuitEntry& e = it->second;
    switch (e.state) {
      case CircuitState::Closed: admitted = 1; return;
      case CircuitState::HalfOpen:
        if (e.probe_in_flight) return;
        break;
      case CircuitState::Open:
        if (e.open_until && *e.open_until > table_->clock()) return;
        e.open_until.reset();
        e.state = CircuitState::HalfOpen;
        break;
    }
    e.probe_in_flight = true;
    // Probe numbers start at 2, so 1 keeps meaning "closed route" above.
    e.probe = ++table_->last_probe + 1;
    admitted = e.probe;
  });
  if (admitted == 0) return std::unexpected(app::circuit_open_error());
  if (admitted == 1) return app::CircuitAdmission(std::move(key));
  return app::CircuitAdmission(std::move(key), admitted, table_);
}

void InMemoryCircuitBreaker::record_success(app::CircuitAdmission admission) {
  settle(admission);
  table_->locked([&] { table_->entries.erase(admission.key()); });
}

void InMemoryCircuitBreaker::record_failure(app::CircuitAdmission admission, bool retryable) {
  settle(admission);
  if (!retryable) {
    // The provider answered, so a probe ending this way closes the route; any other call's
    // non-retryable failure counts nowhere.
    if (!admission.is_probe()) return;
    table_->locked([&] {
      CircuitEntry* e = nullptr;
      if (table_->is_current_probe(admission.key(), admission.probe(), &e)) {
        table_->entries.erase(admission.key());
      }
    });
    return;
  }
  table_->locked([&] {
    CircuitEntry& e = table_->entries[admission.key()];
    if (e.state == CircuitState::HalfOpen || e.probe_in_flight) {
      table_->open(e, kCircuitFailureThreshold);
      return;
    }
    if (e.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) {
      ++e.consecutive_failures;
    }
    if (e.consecutive_failures >= kCircuitFailureThreshold) {
      table_->open(e, e.consecutive_failures);
    }
  });
}

}  // namespace kestro::infra
