/*
 * Holds at most one configuration in an optional. set() replaces it wholesale without ticking the
 * clock, while put() creates it on first use and applies a patch field by field. get() answers a
 * default-built config without storing it, so stored() stays false until set() or put() succeeds.
 */
#pragma once

// In-memory instance settings; fail_next() makes the next call fail once. get() answers the
// built-in defaults until the first put(); put() refuses retentions below one day, naming the
// column, before changing anything. Times come from a counter, one second per write.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "application/ports/system_config_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeSystemConfigRepo final : public app::SystemConfigRepo,
                                   public FailableFake<app::RepositoryError> {
 public:
  void set(app::SystemConfig config) {
    std::lock_guard lock(mu_);
    stored_ = std::move(config);
  }
  bool stored() const {
    std::lock_guard lock(mu_);
    return stored_.has_value();
  }

  // app::SystemConfigRepo
  app::Awaitable<ConfigResult> get() override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    co_return stored_.value_or(app::SystemConfig{});
  }
  app::Awaitable<ConfigResult> put(app::SystemConfigPatch patch) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // log_retention_days is checked first, so a patch with both retentions at 0 reports that
    // column. A refused put neither ticks the clock nor creates the config.
    if (patch.log_retention_days && *patch.log_retention_days < 1) {
      co_return std::unexpected(app::RepositoryError::precondition_failed(
          "system_config.log_retention_days fuera de rango"));
    }
    if (patch.audit_log_retention_days && *patch.audit_log_retention_days < 1) {
      co_return std::unexpected(app::RepositoryError::precondition_failed(
          "system_config.audit_log_retention_days fuera de rango"));
    }
    const auto now = domain::Timestamp(std::chrono::seconds(++clock_));
    // created_at is stamped only on the put that creates the config; later puts keep it and move
    // only updated_at.
    if (!stored_) stored_ = app::SystemConfig{.created_at = now};
    auto& c = *stored_;
    if (patch.otlp_enabled) c.otlp_enabled = *patch.otlp_enabled;
    // otlp_endpoint has three states: clear removes it, set replaces it, and neither leaves it as
    // it is.
    if (patch.otlp_endpoint.is_clear()) c.otlp_endpoint.reset();
    if (patch.otlp_endpoint.is_set()) c.otlp_endpoint = patch.otlp_endpoint.value();
    if (patch.log_retention_days) c.log_retention_days = *patch.log_retention_days;
    if (patch.audit_log_retention_days) {
      c.audit_log_retention_days = *patch.audit_log_retention_days;
    }
    if (patch.default_locale) c.default_locale = *patch.default_locale;
    if (patch.default_timezone) c.default_timezone = *patch.default_timezone;
    c.updated_at = now;
    co_return c;
  }

 private:
  std::optional<app::SystemConfig> stored_;
  long clock_ = 1'700'000'000;
};

}  // namespace kestro::testing_support
