/*
 * Gathers what a chat request reads for one organization in a single pipelined round trip:
 * security policy, model preferences, active models, providers, credentials, the active financial
 * cap and its usage, and active budgets with their usage. read queues nine statements in the order
 * of the Slot enum, runs them with run_pipeline, and decodes each result set with the decoder of
 * the repository whose column list it selects. The slot index is the only link between a statement
 * and its decoder. Any database failure, unexpected result count or undecodable row fails the
 * whole read.
 */
#include "infra/repos/pg_chat_read_batch.hpp"

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/pg/pipeline.hpp"
#include "infra/repos/db_error.hpp"
#include "infra/repos/pg_budget_repo.hpp"
#include "infra/repos/pg_financial_accounting_repo.hpp"
#include "infra/repos/pg_financial_cap_repo.hpp"
#include "infra/repos/pg_model_preferences_repo.hpp"
#include "infra/repos/pg_model_repo.hpp"
#include "infra/repos/pg_provider_credential_repo.hpp"
#include "infra/repos/pg_provider_repo.hpp"
#include "infra/repos/pg_security_policy_repo.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_chat_read_batch_local {
namespace {

// Each select list is its repository's, so the rows decode exactly as that repository's do.
constexpr pg::Statement kPolicy{
    .name = "chat_reads_policy",
    .sql = "SELECT " KESTRO_SECURITY_POLICY_COLUMNS
           " FROM kestro.security_policies WHERE organization_id = $1"};
// At most one row is used; decode_first takes the first.
constexpr pg::Statement kPreferences{
    .name = "chat_reads_preferences",
    .sql = "SELECT " KESTRO_MODEL_PREFERENCES_COLUMNS
           " FROM kestro.model_preferences WHERE organization_id = $1"};
// The status is bound as $2, the text of ModelStatus::Active, rather than written into the SQL.
constexpr pg::Statement kModels{
    .name = "chat_reads_models",
    .sql = "SELECT " KESTRO_MODEL_COLUMNS
           " FROM kestro.models WHERE organization_id = $1 AND deleted_at IS NULL AND status = $2 "
           "ORDER BY id DESC LIMIT $3"};
// Same id-descending order and LIMIT as the models list, so a capped list keeps the highest ids.
constexpr pg::Statement kProviders{
    .name = "chat_reads_providers",
    .sql = "SELECT " KESTRO_PROVIDER_COLUMNS
           " FROM kestro.providers WHERE organization_id = $1 AND deleted_at IS NULL "
           "ORDER BY id DESC LIMIT $2"};
// Ordered by created_at then id, so the newest credentials are the ones kept when the LIMIT cuts.
constexpr pg::Statement kCredentials{
    .name = "chat_reads_credentials",
    .sql = "SELECT " KESTRO_PROVIDER_CREDENTIAL_COLUMNS
           " FROM kestro.provider_credentials WHERE organization_id = $1 AND deleted_at IS NULL "
           "ORDER BY created_at DESC, id DESC LIMIT $2"};
// decode_first keeps only the first row and the query has no ORDER BY, so with several active caps
// which one is kept is up to the database.
constexpr pg::Statement kCap{
    .name = "chat_reads_cap",
    .sql = "SELECT " KESTRO_FINANCIAL_CAP_COLUMNS
           " FROM kestro.instance_financial_caps WHERE organization_id = $1 AND is_active = TRUE"};
// Window starts arrive as epoch seconds in an int8 array and become timestamps through
// to_timestamp; a start of 3600 matches a period_start one hour after the epoch. Usage is fetched
// for every active cap of the organization, not only the one decode_first keeps.
constexpr pg::Statement kCapUsage{
    .name = "chat_reads_cap_usage",
    .sql = "SELECT " KESTRO_FINANCIAL_CAP_USAGE_COLUMNS
           " FROM kestro.instance_financial_cap_usage WHERE financial_cap_id IN "
           "(SELECT id FROM kestro.instance_financial_caps "
           "WHERE organization_id = $1 AND is_active = TRUE) "
           "AND period_start = ANY (ARRAY(SELECT to_timestamp(s) FROM unnest($2::int8[]) s))"};
// Same id-descending order and shared LIMIT as the other lists, counted in truncated.
constexpr pg::Statement kBudgets{
    .name = "chat_reads_budgets",
    .sql = "SELECT " KESTRO_BUDGET_COLUMNS
           " FROM kestro.budgets WHERE organization_id = $1 "
           "AND deleted_at IS NULL AND is_active = TRUE ORDER BY id DESC LIMIT $2"};
// Uses the same budget conditions as kBudgets but no LIMIT, so usage rows can belong to budgets
// cut from the budget page.
constexpr pg::Statement kBudgetUsage{
    .name = "chat_reads_budget_usage",
    .sql = "SELECT " KESTRO_BUDGET_USAGE_COLUMNS
           " FROM kestro.budget_usage "
           "WHERE budget_id IN (SELECT id FROM kestro.budgets WHERE organization_id = $1 "
           "AND deleted_at IS NULL AND is_active = TRUE) "
           "AND period_start = ANY (ARRAY(SELECT to_timestamp(s) FROM unnest($2::int8[]) s))"};

// Indexes into the pipeline results; the values must follow the order of the add calls in read,
// and kSlots is the count read checks against.
enum Slot : std::size_t {
  kPolicySlot,
  kPreferencesSlot,
  kModelsSlot,
  kProvidersSlot,
  kCredentialsSlot,
  kCapSlot,
  kCapUsageSlot,
  kBudgetsSlot,
  kBudgetUsageSlot,
  kSlots
};

// Returns an empty optional when there are no rows and decodes only the first row otherwise; any
// further rows are ignored.
template <typename Decode>
auto decode_first(const pg::Rows& rows, Decode decode)
    -> RowResult<std::optional<typename std::invoke_result_t<Decode, const pg::Row&>::value_type>> {
  using Value = typename std::invoke_result_t<Decode, const pg::Row&>::value_type;
  if (rows.size() == 0) return std::optional<Value>();
  auto value = decode(rows[0]);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<Value>(std::move(*value));
}

}  // namespace
}  // namespace pg_chat_read_batch_local

auto PgChatReadBatch::read(app::ChatReadQuery query) -> app::Awaitable<ReadResult> {
  // duration_cast truncates toward zero, so a start 1.9 seconds after the epoch binds as 1.
  std::vector<std::int64_t> starts;
  starts.reserve(query.window_starts.size());
  for (const domain::Timestamp& start : query.window_starts) {
    starts.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count());
  }
  // The organization is bound as its string form in every statement.
  const std::string org = query.organization_id.str();
  // One limit value serves models, providers, credentials and budgets.
  const std::int64_t limit = kRowLimit;
  const std::string active_model(domain::ModelStatus(domain::ModelStatus::Active).text());
  pg::Pipeline batch;
  batch.add(pg_chat_read_batch_local::kPolicy, org)
      .add(pg_chat_read_batch_local::kPreferences, org)
      .add(pg_chat_read_batch_local::kModels, org, active_model, limit)
      .add(pg_chat_read_batch_local::kProviders, org, limit)
      .add(pg_chat_read_batch_local::kCredentials, org, limit)
      .add(pg_chat_read_batch_local::kCap, org)
      .add(pg_chat_read_batch_local::kCapUsage, org, starts)
      .add(pg_chat_read_batch_local::kBudgets, org, limit)
      .add(pg_chat_read_batch_local::kBudgetUsage, org, starts);
  auto results = co_await pool_.run_pipeline(std::move(batch));
  if (!results) co_return std::unexpected(map_database_error(results.error()));
  const std::vector<pg::Rows>& r = *results;
  // A count other than kSlots means the slot indexes below would not line up with their
  // statements, so the read fails before decoding.
  if (r.size() != pg_chat_read_batch_local::kSlots) {
    co_return std::unexpected(app::RepositoryError::backend("chat reads: unexpected result count"));
  }

  app::ChatReadRows rows;
  auto policy = pg_chat_read_batch_local::decode_first(r[pg_chat_read_batch_local::kPolicySlot],
                                                       decode_security_policy_row);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  rows.policy = std::move(*policy);
  auto preferences = pg_chat_read_batch_local::decode_first(
      r[pg_chat_read_batch_local::kPreferencesSlot], decode_model_preferences_row);
  if (!preferences) co_return std::unexpected(std::move(preferences.error()));
  rows.preferences = std::move(*preferences);
  auto models = decode_rows(r[pg_chat_read_batch_local::kModelsSlot], decode_model_row);
  if (!models) co_return std::unexpected(std::move(models.error()));
  rows.models = std::move(*models);
  auto providers = decode_rows(r[pg_chat_read_batch_local::kProvidersSlot], decode_provider_row);
  if (!providers) co_return std::unexpected(std::move(providers.error()));
  rows.providers = std::move(*providers);
  auto credentials =
      decode_rows(r[pg_chat_read_batch_local::kCredentialsSlot], decode_provider_credential_row);
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  rows.credentials = std::move(*credentials);
  auto cap = pg_chat_read_batch_local::decode_first(r[pg_chat_read_batch_local::kCapSlot],
                                                    decode_financial_cap);
  if (!cap) co_return std::unexpected(std::move(cap.error()));
  rows.cap = std::move(*cap);
  auto cap_usage =
      decode_rows(r[pg_chat_read_batch_local::kCapUsageSlot], decode_financial_cap_usage);
  if (!cap_usage) co_return std::unexpected(std::move(cap_usage.error()));
  rows.cap_usage = std::move(*cap_usage);
  auto budgets = decode_rows(r[pg_chat_read_batch_local::kBudgetsSlot], decode_budget);
  if (!budgets) co_return std::unexpected(std::move(budgets.error()));
  rows.budgets = std::move(*budgets);
  auto budget_usage =
      decode_rows(r[pg_chat_read_batch_local::kBudgetUsageSlot], decode_budget_usage);
  if (!budget_usage) co_return std::unexpected(std::move(budget_usage.error()));
  rows.budget_usage = std::move(*budget_usage);
  // A list that reached kRowLimit may have more rows behind it; with a limit of 3, exactly 3
  // models also sets truncated, since a full page cannot be told from a cut one. The usage lists
  // and single rows are not counted.
  rows.truncated = rows.models.size() >= kRowLimit || rows.providers.size() >= kRowLimit ||
                   rows.credentials.size() >= kRowLimit || rows.budgets.size() >= kRowLimit;
  co_return rows;
}

}  // namespace kestro::infra
