/*
 * Keeps financial caps in a vector guarded by mu_ and implements the FinancialCapRepo port. Writes
 * first pass refusal(), which applies the infra storability checks to limits and thresholds.
 * Insert then enforces one active cap per organization, and update merges a patch into an existing
 * cap. Reads return copies; find_active takes the first active cap for the organization in
 * insertion order.
 */
#pragma once

// In-memory financial caps; fail_next() makes the next call fail once.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "application/ports/financial_cap_repo.hpp"
#include "infra/repos/money_columns.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeFinancialCapRepo final : public app::FinancialCapRepo,
                                   public FailableFake<app::RepositoryError> {
 public:
  // Seeds a cap exactly as given, bypassing the storability and single-active checks.
  void add(domain::FinancialCap cap) {
    std::lock_guard lock(mu_);
    caps_.push_back(std::move(cap));
  }

  // app::FinancialCapRepo
  app::Awaitable<FindResult> find_active(domain::OrgId org) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto it = std::find_if(caps_.begin(), caps_.end(), [&](const domain::FinancialCap& c) {
      return c.organization_id == org && c.is_active;
    });
    if (it == caps_.end()) co_return std::nullopt;
    co_return *it;
  }
  app::Awaitable<FindResult> find_by_id(domain::FinancialCapId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto it = std::find_if(caps_.begin(), caps_.end(),
                           [&](const domain::FinancialCap& c) { return c.id == id; });
    if (it == caps_.end()) co_return std::nullopt;
    co_return *it;
  }
  app::Awaitable<CapResult> insert(app::NewFinancialCap cap) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // Range refusals come before the uniqueness check, so a bad limit is reported even when an
    // active cap already exists.
    if (auto refused = refusal(cap.usd_limit, cap.alert_thresholds)) {
      co_return std::unexpected(std::move(*refused));
    }
    const bool active_exists = std::any_of(caps_.begin(), caps_.end(), [&](const auto& c) {
      return c.organization_id == cap.organization_id && c.is_active;
    });
    if (active_exists) {
      co_return std::unexpected(
          app::RepositoryError::unique_violation("instance_financial_caps_one_active_uidx"));
    }
    // New caps always start active, and created_by is copied into updated_by.
    caps_.push_back(domain::FinancialCap{.id = domain::FinancialCapId::new_id(),
                                         .organization_id = std::move(cap.organization_id),
                                         .usd_limit = cap.usd_limit,
                                         .period = cap.period,
                                         .alert_thresholds = std::move(cap.alert_thresholds),
                                         .alert_channels = std::move(cap.alert_channels),
                                         .is_active = true,
                                         .created_by = cap.created_by,
                                         .updated_by = cap.created_by});
    co_return caps_.back();
  }
  app::Awaitable<CapResult> update(domain::OrgId organization_id, domain::FinancialCapId id,
                                   app::FinancialCapPatch patch) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // The refusal runs before the lookup, so an out-of-range patch for a missing cap reports
    // out_of_range rather than not_found.
    if (auto refused = refusal(patch.usd_limit, patch.alert_thresholds)) {
      co_return std::unexpected(std::move(*refused));
    }
    auto it = std::find_if(caps_.begin(), caps_.end(),
                           [&](const domain::FinancialCap& c) {
                             return c.id == id && c.organization_id == organization_id;
                           });
    if (it == caps_.end()) co_return std::unexpected(app::RepositoryError::not_found());
    // Only fields present in the patch change; updated_by is replaced on every update.
    if (patch.usd_limit) it->usd_limit = *patch.usd_limit;
    if (patch.period) it->period = *patch.period;
    if (patch.alert_thresholds) it->alert_thresholds = std::move(*patch.alert_thresholds);
    if (patch.alert_channels) it->alert_channels = std::move(*patch.alert_channels);
    if (patch.is_active) it->is_active = *patch.is_active;
    it->updated_by = std::move(patch.updated_by);
    co_return *it;
  }

 private:
  // What the repository refuses before sending anything.
  static std::optional<app::RepositoryError> refusal(
      const std::optional<domain::UsdAmount>& limit,
      const std::optional<std::vector<std::uint8_t>>& thresholds) {
    // The limit is checked before the thresholds, so when both are bad the error names usd_limit.
    if (limit && !infra::is_storable_limit(*limit)) {
      return infra::out_of_range("instance_financial_caps.usd_limit");
    }
    if (thresholds && !infra::are_storable_thresholds(*thresholds)) {
      return infra::out_of_range("instance_financial_caps.alert_thresholds");
    }
    return std::nullopt;
  }

  std::vector<domain::FinancialCap> caps_;
};

}  // namespace kestro::testing_support
