#pragma once

#include "application/ports/usage_record_repo.hpp"
#include "infra/pg/pipeline.hpp"
#include "infra/pg/pool.hpp"

// The columns decode_usage_record reads, for statements of other repositories too.
#define KESTRO_USAGE_RECORD_COLUMNS                                                    \
  "id, organization_id, api_key_id, request_id, model_id, provider_id, tokens_input, " \
  "tokens_output, cost_usd::text AS cost_usd, cost_estimated, occurred_at"

namespace kestro::infra {

// Usage records over kestro.usage_records; one per request log row, never changed. Holds only
// the pool handle.
class PgUsageRecordRepo final : public app::UsageRecordRepo {
 public:
  explicit PgUsageRecordRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::UsageRecordRepo
  app::Awaitable<RecordResult> insert(app::NewUsageRecord record) override;
  app::Awaitable<ListResult> list(app::UsageRecordQuery query) override;
  app::Awaitable<SumResult> sum_cost(domain::OrgId organization_id, domain::Timestamp from,
                                     domain::Timestamp to) override;
  app::Awaitable<AggregateResult> aggregate(domain::OrgId organization_id, domain::Timestamp from,
                                            domain::Timestamp to,
                                            app::UsageGrouping grouping) override;

 private:
  pg::Pool pool_;
};

// Refuses token counts the INTEGER columns cannot hold (an inconsistent-row Backend error).
std::expected<void, app::RepositoryError> check_usage_record_counts(
    const app::NewUsageRecord& record);

// Appends the insert of `record` under `id`, returning the stored row, for batches that book a
// request whole. Refuses token counts the INTEGER columns cannot hold, appending nothing.
std::expected<void, app::RepositoryError> add_usage_record_insert(pg::Pipeline& batch,
                                                                  const domain::UsageRecordId& id,
                                                                  const app::NewUsageRecord& record);

std::expected<app::UsageRecord, app::RepositoryError> decode_usage_record(const pg::Row& row);

// NUMERIC text of a cost to micro-dollars: digits, an optional "." and a fraction of which the
// first six digits count. "usage_records.cost_usd inválido" for other text, "... fuera de rango"
// beyond 64 bits.
std::expected<domain::UsdAmount, app::RepositoryError> parse_usage_cost_usd(std::string_view text);

// The NUMERIC text of a sum of costs: as parse_usage_cost_usd, except that a well-formed sum
// beyond 64 bits of micro-dollars saturates at 2^64 - 1 instead of failing.
std::expected<domain::UsdAmount, app::RepositoryError> parse_summed_cost_usd(std::string_view text);

}  // namespace kestro::infra
