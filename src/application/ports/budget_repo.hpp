#pragma once

// The organization's budgets and their per-period usage rows. PgBudgetRepo implements both
// ports in production; FakeBudgetRepo and FakeFinancialAccountingRepo stand in for them in tests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/budget.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/money.hpp"
#include "domain/time.hpp"

namespace kestro::app {

// A budget to create; the repository makes its id, and it starts active.
struct NewBudget {
  domain::OrgId organization_id;
  std::string name{};  // 1 to 200 characters
  std::optional<domain::ModelTier> scope_tier{};
  std::optional<domain::ApiKeyId> scope_api_key_id{};
  std::optional<domain::UserId> scope_user_id{};
  std::optional<domain::ProviderId> scope_provider_id{};
  std::optional<domain::ModelId> scope_model_id{};
  std::optional<domain::KnowledgeSpaceId> scope_kn_space_id{};
  domain::UsdAmount usd_limit{};                // above zero, at most 99,999,999.999999
  std::optional<std::uint64_t> credits_limit{};  // above zero; stored at most 2^63 - 1
  domain::BudgetPeriod period = domain::BudgetPeriod::Month;
  domain::BudgetEnforcement enforcement = domain::BudgetEnforcement::Block;
  std::vector<std::uint8_t> alert_thresholds{};  // each 1..100, kept in the given order
  std::vector<std::string> alert_channels{};
  domain::UserId created_by;  // also written as updated_by
};

// An absent field keeps the stored value. The scope, the organization and the creator never
// change, and a credits limit once set cannot be cleared. Values obey NewBudget's ranges.
struct BudgetPatch {
  std::optional<std::string> name{};
  std::optional<domain::UsdAmount> usd_limit{};
  std::optional<std::uint64_t> credits_limit{};
  std::optional<domain::BudgetPeriod> period{};
  std::optional<domain::BudgetEnforcement> enforcement{};
  std::optional<std::vector<std::uint8_t>> alert_thresholds{};
  std::optional<std::vector<std::string>> alert_channels{};
  std::optional<bool> is_active{};
  std::optional<domain::UserId> updated_by{};
};

// What one budget has used in one period window.
struct BudgetUsage {
  domain::BudgetId budget_id;
  domain::Timestamp period_start{};
  domain::Timestamp period_end{};  // exclusive; as first written for the window
  domain::UsdAmount used_usd{};
  std::vector<std::uint8_t> thresholds_fired{};
  domain::Timestamp updated_at{};

  friend bool operator==(const BudgetUsage&, const BudgetUsage&) = default;
};

class BudgetRepo {
 public:
  using FindResult = std::expected<std::optional<domain::Budget>, RepositoryError>;
  using ListResult = std::expected<std::vector<domain::Budget>, RepositoryError>;
  using BudgetResult = std::expected<domain::Budget, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;

  virtual ~BudgetRepo() = default;

  // The live budget (active or not) of the organization, or nullopt: another organization's
  // budget is absent too. Reads only.
  virtual Awaitable<FindResult> find(domain::OrgId organization_id, domain::BudgetId id) = 0;
  // Every live active budget of the organization, by descending id. Runs on every chat request.
  virtual Awaitable<ListResult> list_active(domain::OrgId organization_id) = 0;
  // A page of live budgets, active or not, by descending id, after the cursor id; the limit is
  // clamped to 1..200.
  virtual Awaitable<ListResult> list(domain::OrgId organization_id,
                                     std::optional<domain::BudgetId> after,
                                     std::uint32_t limit) = 0;
  // Creates an active budget. PreconditionFailed "<column> fuera de rango" for a value its
  // column cannot hold (name length, limits, thresholds), before anything is sent.
  virtual Awaitable<BudgetResult> insert(NewBudget budget) = 0;
  // Applies the present fields (updated_at always moves). NotFound for an absent, deleted or
  // foreign budget; PreconditionFailed as for insert.
  virtual Awaitable<BudgetResult> update(domain::OrgId organization_id, domain::BudgetId id,
                                         BudgetPatch patch) = 0;
  // Stamps deleted_at once; again on a deleted budget succeeds. NotFound for an absent or
  // foreign budget.
  virtual Awaitable<DoneResult> soft_delete(domain::OrgId organization_id,
                                            domain::BudgetId id) = 0;
};

class BudgetUsageRepo {
 public:
  using FindResult = std::expected<std::optional<BudgetUsage>, RepositoryError>;
  using ListResult = std::expected<std::vector<BudgetUsage>, RepositoryError>;

  virtual ~BudgetUsageRepo() = default;

  // The usage row of the window that starts exactly at `period_start`, or nullopt.
  virtual Awaitable<FindResult> find(domain::BudgetId budget_id,
                                     domain::Timestamp period_start) = 0;
  // The rows of those budgets for that window start, in no set order; budgets without a row
  // are missing. An empty list sends nothing.
  virtual Awaitable<ListResult> find_many(std::vector<domain::BudgetId> budget_ids,
                                          domain::Timestamp period_start) = 0;
};

}  // namespace kestro::app
