#pragma once

#include "application/ports/budget_repo.hpp"
#include "infra/pg/pool.hpp"

// The columns decode_budget reads, for statements of other repositories too.
#define KESTRO_BUDGET_COLUMNS                                                                    \
  "id, organization_id, name, scope_tier, scope_api_key_id, scope_user_id, scope_provider_id, "  \
  "scope_model_id, scope_kn_space_id, usd_limit::text AS usd_limit, credits_limit, period, "     \
  "enforcement, alert_thresholds::text AS alert_thresholds_text, "                               \
  "alert_channels::text AS alert_channels_text, is_active, created_by, updated_by, created_at, " \
  "updated_at"
// The columns decode_budget_usage reads.
#define KESTRO_BUDGET_USAGE_COLUMNS                                                    \
  "budget_id, period_start, period_end, used_usd::text AS used_usd, "                  \
  "thresholds_fired::text AS thresholds_fired_text, updated_at"

namespace kestro::infra {

// Budgets over kestro.budgets and the reads of their usage rows in kestro.budget_usage, which
// PgFinancialAccountingRepo writes. Holds only the pool handle.
class PgBudgetRepo final : public app::BudgetRepo, public app::BudgetUsageRepo {
 public:
  explicit PgBudgetRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::BudgetRepo
  app::Awaitable<BudgetRepo::FindResult> find(domain::OrgId organization_id,
                                              domain::BudgetId id) override;
  app::Awaitable<BudgetRepo::ListResult> list_active(domain::OrgId organization_id) override;
  app::Awaitable<BudgetRepo::ListResult> list(domain::OrgId organization_id,
                                              std::optional<domain::BudgetId> after,
                                              std::uint32_t limit) override;
  app::Awaitable<BudgetResult> insert(app::NewBudget budget) override;
  app::Awaitable<BudgetResult> update(domain::OrgId organization_id, domain::BudgetId id,
                                      app::BudgetPatch patch) override;
  app::Awaitable<DoneResult> soft_delete(domain::OrgId organization_id,
                                         domain::BudgetId id) override;

  // app::BudgetUsageRepo
  app::Awaitable<BudgetUsageRepo::FindResult> find(domain::BudgetId budget_id,
                                                   domain::Timestamp period_start) override;
  app::Awaitable<BudgetUsageRepo::ListResult> find_many(std::vector<domain::BudgetId> budget_ids,
                                                        domain::Timestamp period_start) override;

 private:
  pg::Pool pool_;
};

std::expected<domain::Budget, app::RepositoryError> decode_budget(const pg::Row& row);
// A budget_usage row as the usage select list and the accounting upserts return it.
std::expected<app::BudgetUsage, app::RepositoryError> decode_budget_usage(const pg::Row& row);

}  // namespace kestro::infra
