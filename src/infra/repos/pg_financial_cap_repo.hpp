#pragma once

#include "application/ports/financial_cap_repo.hpp"
#include "infra/pg/pool.hpp"

// The columns decode_financial_cap reads, for statements of other repositories too.
#define KESTRO_FINANCIAL_CAP_COLUMNS                                                               \
  "id, organization_id, usd_limit::text AS usd_limit, period, "                                    \
  "alert_thresholds::text AS alert_thresholds_text, alert_channels::text AS alert_channels_text, " \
  "is_active, created_by, updated_by, created_at, updated_at"

namespace kestro::infra {

// Financial caps over kestro.instance_financial_caps; the unique partial index keeps one active
// cap per organization. Holds only the pool handle.
class PgFinancialCapRepo final : public app::FinancialCapRepo {
 public:
  explicit PgFinancialCapRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::FinancialCapRepo. insert and update refuse a limit of zero or above 99,999,999.999999
  // and thresholds outside 1..=100 with PreconditionFailed before anything is sent.
  app::Awaitable<FindResult> find_active(domain::OrgId organization_id) override;
  app::Awaitable<FindResult> find_by_id(domain::FinancialCapId id) override;
  app::Awaitable<CapResult> insert(app::NewFinancialCap cap) override;
  app::Awaitable<CapResult> update(domain::OrgId organization_id, domain::FinancialCapId id,
                                   app::FinancialCapPatch patch) override;

 private:
  pg::Pool pool_;
};

std::expected<domain::FinancialCap, app::RepositoryError> decode_financial_cap(const pg::Row& row);

}  // namespace kestro::infra
