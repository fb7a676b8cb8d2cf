/*
 * Circuit breaker double whose open set is changed only by set_open. acquire refuses open routes.
 * Otherwise it records the key and issues an admission numbered from the shared Tracker.
 * record_success and record_failure settle the admission, then log a Report. Tracker's single
 * mutex guards all of the breaker's vectors and sets as well as its own list.
 */
#pragma once

// A circuit breaker whose open routes are set by the test, recording what callers did with their
// admissions: every admission is tracked, so one dropped without a report shows in abandoned().
// Nothing opens by itself.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "application/ports/circuit_breaker.hpp"

namespace kestro::testing_support {

class FakeCircuitBreaker final : public app::CircuitBreaker {
 public:
  struct Report {
    app::CircuitKey key;
    bool success = false;
    bool retryable = false;  // failures only

    friend bool operator==(const Report&, const Report&) = default;
  };

  // Provider and model are joined with a NUL, so provider "ab" with model "c" and provider "a"
  // with model "bc" stay distinct keys.
  void set_open(const app::CircuitKey& key, bool open) {
    std::lock_guard lock(tracker_->mu);
    if (open) {
      open_.insert(key.provider_id + '\0' + key.model);
    } else {
      open_.erase(key.provider_id + '\0' + key.model);
    }
  }
  std::vector<app::CircuitKey> acquired() const {
    std::lock_guard lock(tracker_->mu);
    return acquired_;
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(tracker_->mu);
    return reports_;
  }
  std::vector<app::CircuitKey> abandoned() const {
    std::lock_guard lock(tracker_->mu);
    return tracker_->abandoned;
  }

  // app::CircuitBreaker
  CheckResult check(const app::CircuitKey& key) const override {
    std::lock_guard lock(tracker_->mu);
    if (is_open(key)) return std::unexpected(app::circuit_open_error());
    return {};
  }
  AcquireResult acquire(app::CircuitKey key) override {
    std::lock_guard lock(tracker_->mu);
    if (is_open(key)) return std::unexpected(app::circuit_open_error());
    acquired_.push_back(key);
    // Sequence numbers start at 1 and grow per issued admission. tracker_ is handed over as the
    // owner to tell about abandonment.
    return app::CircuitAdmission(std::move(key), ++tracker_->issued, tracker_);
  }
  void record_success(app::CircuitAdmission admission) override {
    // The admission is settled before the report is logged, and the lock is taken only afterwards.
    settle(admission);
    std::lock_guard lock(tracker_->mu);
    reports_.push_back({admission.key(), true, false});
  }
  void record_failure(app::CircuitAdmission admission, bool retryable) override {
    settle(admission);
    std::lock_guard lock(tracker_->mu);
    reports_.push_back({admission.key(), false, retryable});
  }

 private:
  // Lives behind a shared_ptr handed to admissions. probe_abandoned locks the same mutex the
  // breaker uses, so it must not be entered with that mutex already held.
  struct Tracker final : app::CircuitProbeOwner {
    void probe_abandoned(const app::CircuitKey& key, std::uint64_t) noexcept override {
      std::lock_guard lock(mu);
      abandoned.push_back(key);
    }
    mutable std::mutex mu;
    std::uint64_t issued = 0;
    std::vector<app::CircuitKey> abandoned;
  };

  bool is_open(const app::CircuitKey& key) const {
    return open_.contains(key.provider_id + '\0' + key.model);
  }

  std::shared_ptr<Tracker> tracker_ = std::make_shared<Tracker>();
  std::set<std::string> open_;
  std::vector<app::CircuitKey> acquired_;
  std::vector<Report> reports_;
};

}  // namespace kestro::testing_support
