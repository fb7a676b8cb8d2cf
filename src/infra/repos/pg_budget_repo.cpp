/*
 * Stores budgets and their per-period usage in Postgres for PgBudgetRepo, which serves both the
 * budget calls and the usage calls through one connection pool. Each call runs one named
 * statement, or two for soft_delete, and maps any database failure through map_database_error.
 * Before an insert or update, the caller's values are checked so that no bad write reaches the
 * table. Rows coming back are decoded field by field into domain::Budget or app::BudgetUsage by
 * decode_budget and decode_budget_usage, and the first column that fails to read ends the decode
 * with its error.
 */
#include "infra/repos/pg_budget_repo.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/money_columns.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_budget_repo_local {
namespace {

// Shared prefix of both usage queries; the trailing space lets the WHERE clause follow directly,
// and the macro is undefined once those two statements are built.
#define KESTRO_BUDGET_USAGE_SELECT "SELECT " KESTRO_BUDGET_USAGE_COLUMNS " FROM kestro.budget_usage "

// Scoped by organization as well as id, so a budget of another organization reads as absent, just
// like a soft-deleted one.
constexpr pg::Statement kFind{
    .name = "budget_find",
    .sql = "SELECT " KESTRO_BUDGET_COLUMNS
           " FROM kestro.budgets WHERE id = $1 AND organization_id = $2 AND deleted_at IS NULL"};
// The predicate of budgets_org_active_idx; runs on every chat request.
constexpr pg::Statement kListActive{
    .name = "budget_list_active",
    .sql = "SELECT " KESTRO_BUDGET_COLUMNS
           " FROM kestro.budgets WHERE organization_id = $1 AND deleted_at IS NULL "
           "AND is_active = TRUE ORDER BY id DESC"};
// Keyset paging over descending ids: a NULL cursor in $2 makes the id test true and yields the
// first page, and otherwise only ids strictly below the cursor come back. For example, after =
// "b5" with a limit of 2 returns the two largest ids below "b5", and the last id of that page is
// the next cursor.
constexpr pg::Statement kList{
    .name = "budget_list",
    .sql = "SELECT " KESTRO_BUDGET_COLUMNS
           " FROM kestro.budgets WHERE organization_id = $1 AND deleted_at IS NULL "
           "AND ($2::text IS NULL OR id < $2) ORDER BY id DESC LIMIT $3"};
// A new budget is always stored active, and created_by and updated_by both take $16. The usd limit
// arrives as decimal text cast to numeric, and thresholds and channels arrive as JSON text cast to
// jsonb.
constexpr pg::Statement kInsert{
    .name = "budget_insert",
    .sql = "INSERT INTO kestro.budgets (id, organization_id, name, scope_tier, scope_api_key_id, "
           "scope_user_id, scope_provider_id, scope_model_id, scope_kn_space_id, usd_limit, "
           "credits_limit, period, enforcement, alert_thresholds, alert_channels, is_active, "
           "created_by, updated_by) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10::numeric, $11, $12, $13, $14::jsonb, "
           "$15::jsonb, TRUE, $16, $16) RETURNING " KESTRO_BUDGET_COLUMNS};
// Each COALESCE keeps the stored value where its parameter is NULL, so a patch field left empty
// changes nothing; by the same rule, this statement cannot set a column to NULL. Missing, deleted
// and foreign budgets match no row.
constexpr pg::Statement kUpdate{
    .name = "budget_update",
    .sql = "UPDATE kestro.budgets SET "
           "name = COALESCE($1, name), "
           "usd_limit = COALESCE($2::numeric, usd_limit), "
           "credits_limit = COALESCE($3, credits_limit), "
           "period = COALESCE($4, period), "
           "enforcement = COALESCE($5, enforcement), "
           "alert_thresholds = COALESCE($6::jsonb, alert_thresholds), "
           "alert_channels = COALESCE($7::jsonb, alert_channels), "
           "is_active = COALESCE($8, is_active), "
           "updated_by = COALESCE($9, updated_by) "
           "WHERE id = $10 AND organization_id = $11 AND deleted_at IS NULL "
           "RETURNING " KESTRO_BUDGET_COLUMNS};
// The deleted_at IS NULL test makes a second delete change zero rows and keeps the first deletion
// time.
constexpr pg::Statement kSoftDelete{
    .name = "budget_soft_delete",
    .sql = "UPDATE kestro.budgets SET deleted_at = now() "
           "WHERE id = $1 AND organization_id = $2 AND deleted_at IS NULL"};
// Has no deleted_at filter, so a soft-deleted budget still counts as existing; soft_delete relies
// on this to tell already deleted from absent.
constexpr pg::Statement kExists{
    .name = "budget_exists",
    .sql = "SELECT 1 FROM kestro.budgets WHERE id = $1 AND organization_id = $2"};
// Usage rows are keyed by budget and period start, so there is at most one row per budget and
// period to look up.
constexpr pg::Statement kFindUsage{
    .name = "budget_usage_find",
    .sql = KESTRO_BUDGET_USAGE_SELECT "WHERE budget_id = $1 AND period_start = $2"};
// $1 is a text array; budgets without a usage row for this period simply have no row here, and no
// ORDER BY fixes the order of the rows.
constexpr pg::Statement kFindManyUsage{
    .name = "budget_usage_find_many",
    .sql = KESTRO_BUDGET_USAGE_SELECT "WHERE budget_id = ANY($1) AND period_start = $2"};

#undef KESTRO_BUDGET_USAGE_SELECT

// The optional scope ids name only their type on failure ("ApiKeyId inválido").
template <typename Id>
RowResult<std::optional<Id>> read_scope_id(const pg::Row& row, std::string_view column) {
  // A NULL column is no scope and gives an empty optional, not an error.
  auto text = get_column<std::optional<std::string>>(row, column);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<Id>();
  auto id = Id::from_string(std::move(**text));
  // Text that Id::from_string rejects is an inconsistent row, and the message names only the id
  // type.
  if (!id) return std::unexpected(inconsistent_row_error(std::string(Id::kTypeName) + " inválido"));
  return std::optional<Id>(std::move(*id));
}

// The checks the table would fail with a 500, or silently change, made before anything is sent.
std::expected<void, app::RepositoryError> check_budget_values(
    const std::optional<std::string>& name, const std::optional<domain::UsdAmount>& usd_limit,
    const std::optional<std::uint64_t>& credits_limit,
    const std::optional<std::vector<std::uint8_t>>& thresholds) {
  // Only the values present are checked, so an empty patch field passes. The first failing value
  // decides the error, in this order: name, usd limit, credits limit, thresholds.
  if (name && !is_storable_name(*name)) return std::unexpected(out_of_range("budgets.name"));
  if (usd_limit && !is_storable_limit(*usd_limit)) {
    return std::unexpected(out_of_range("budgets.usd_limit"));
  }
  // A credits limit of zero is refused; to have no credit limit, the value is left absent.
  if (credits_limit && *credits_limit == 0) {
    return std::unexpected(out_of_range("budgets.credits_limit"));
  }
  if (thresholds && !are_storable_thresholds(*thresholds)) {
    return std::unexpected(out_of_range("budgets.alert_thresholds"));
  }
  return {};
}

// Absent stays absent and is sent as NULL, which stores NULL on insert and keeps the column on
// update; a present value goes through clamp_credits before it is bound.
std::optional<std::int64_t> credits_param(const std::optional<std::uint64_t>& credits) {
  if (!credits) return std::nullopt;
  return clamp_credits(*credits);
}

}  // namespace
}  // namespace pg_budget_repo_local

// Reads the columns in a fixed order and returns the first error it meets. Thresholds and channels
// come from the alert_thresholds_text and alert_channels_text columns rather than the jsonb ones.
std::expected<domain::Budget, app::RepositoryError> decode_budget(const pg::Row& row) {
  auto id = read_id<domain::BudgetId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto name = get_column<std::string>(row, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto tier_text = get_column<std::optional<std::string>>(row, "scope_tier");
  if (!tier_text) return std::unexpected(std::move(tier_text.error()));
  std::optional<domain::ModelTier> tier;
  if (*tier_text) {
    tier = domain::ModelTier::parse(**tier_text);
    // A tier text that ModelTier::parse does not know means the row broke the table's CHECK and is
    // reported as inconsistent.
    if (!tier) return std::unexpected(inconsistent_row_error("budgets.scope_tier fuera del CHECK"));
  }
  auto api_key = pg_budget_repo_local::read_scope_id<domain::ApiKeyId>(row, "scope_api_key_id");
  if (!api_key) return std::unexpected(std::move(api_key.error()));
  auto user = pg_budget_repo_local::read_scope_id<domain::UserId>(row, "scope_user_id");
  if (!user) return std::unexpected(std::move(user.error()));
  auto provider = pg_budget_repo_local::read_scope_id<domain::ProviderId>(row, "scope_provider_id");
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto model = pg_budget_repo_local::read_scope_id<domain::ModelId>(row, "scope_model_id");
  if (!model) return std::unexpected(std::move(model.error()));
  auto space =
      pg_budget_repo_local::read_scope_id<domain::KnowledgeSpaceId>(row, "scope_kn_space_id");
  if (!space) return std::unexpected(std::move(space.error()));
  auto usd_limit = read_usd_amount(row, "usd_limit", "budgets.usd_limit inválido");
  if (!usd_limit) return std::unexpected(std::move(usd_limit.error()));
  auto credits = get_column<std::optional<std::int64_t>>(row, "credits_limit");
  if (!credits) return std::unexpected(std::move(credits.error()));
  std::optional<std::uint64_t> credits_limit;
  if (*credits) {
    // Refused before the cast to unsigned, which would otherwise wrap: -1 would become 2^64 - 1.
    if (**credits < 0) return std::unexpected(inconsistent_row_error("credits_limit negativo"));
    credits_limit = static_cast<std::uint64_t>(**credits);
  }
  auto period = read_word<domain::BudgetPeriod>(row, "period", "budgets.period fuera del CHECK");
  if (!period) return std::unexpected(std::move(period.error()));
  auto enforcement = read_word<domain::BudgetEnforcement>(row, "enforcement",
                                                          "budgets.enforcement fuera del CHECK");
  if (!enforcement) return std::unexpected(std::move(enforcement.error()));
  auto thresholds = read_thresholds(row, "alert_thresholds_text");
  if (!thresholds) return std::unexpected(std::move(thresholds.error()));
  auto channels = read_string_list(row, "alert_channels_text");
  if (!channels) return std::unexpected(std::move(channels.error()));
  auto is_active = get_column<bool>(row, "is_active");
  if (!is_active) return std::unexpected(std::move(is_active.error()));
  auto created_by = read_id<domain::UserId>(row, "created_by");
  if (!created_by) return std::unexpected(std::move(created_by.error()));
  auto updated_by = read_id<domain::UserId>(row, "updated_by");
  if (!updated_by) return std::unexpected(std::move(updated_by.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return domain::Budget{.id = std::move(*id),
                        .organization_id = std::move(*org),
                        .name = std::move(*name),
                        .scope_tier = tier,
                        .scope_api_key_id = std::move(*api_key),
                        .scope_user_id = std::move(*user),
                        .scope_provider_id = std::move(*provider),
                        .scope_model_id = std::move(*model),
                        .scope_kn_space_id = std::move(*space),
                        .usd_limit = *usd_limit,
                        .credits_limit = credits_limit,
                        .period = *period,
                        .enforcement = *enforcement,
                        .alert_thresholds = std::move(*thresholds),
                        .alert_channels = std::move(*channels),
                        .is_active = *is_active,
                        .created_by = std::move(*created_by),
                        .updated_by = std::move(*updated_by),
                        .created_at = *created_at,
                        .updated_at = *updated_at};
}

// Same one-error-out decoding as decode_budget, applied to a budget_usage row.
std::expected<app::BudgetUsage, app::RepositoryError> decode_budget_usage(const pg::Row& row) {
  auto id = read_id<domain::BudgetId>(row, "budget_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto start = read_time(row, "period_start");
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = read_time(row, "period_end");
  if (!end) return std::unexpected(std::move(end.error()));
  auto used = read_usd_amount(row, "used_usd", "budget_usage.used_usd inválido");
  if (!used) return std::unexpected(std::move(used.error()));
  auto fired = read_thresholds(row, "thresholds_fired_text");
  if (!fired) return std::unexpected(std::move(fired.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return app::BudgetUsage{.budget_id = std::move(*id),
                          .period_start = *start,
                          .period_end = *end,
                          .used_usd = *used,
                          .thresholds_fired = std::move(*fired),
                          .updated_at = *updated_at};
}

auto PgBudgetRepo::find(domain::OrgId organization_id, domain::BudgetId id)
    -> app::Awaitable<BudgetRepo::FindResult> {
  // No row, whether missing, deleted or foreign, is an empty optional and not an error; a row
  // found can still fail to decode.
  auto row = co_await pool_.query_optional(pg_budget_repo_local::kFind, id, organization_id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  if (!*row) co_return std::nullopt;
  co_return decode_budget(**row);
}

auto PgBudgetRepo::list_active(domain::OrgId organization_id)
    -> app::Awaitable<BudgetRepo::ListResult> {
  // Every active, undeleted budget of the organization comes back in one unpaged list, newest id
  // first.
  auto rows = co_await pool_.query(pg_budget_repo_local::kListActive, organization_id);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, decode_budget);
}

auto PgBudgetRepo::list(domain::OrgId organization_id, std::optional<domain::BudgetId> after,
                        std::uint32_t limit) -> app::Awaitable<BudgetRepo::ListResult> {
  // The caller's limit goes through clamp_page_limit before it becomes LIMIT $3; an empty cursor
  // binds NULL.
  auto rows = co_await pool_.query(pg_budget_repo_local::kList, organization_id, after,
                                   clamp_page_limit(limit));
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, decode_budget);
}

auto PgBudgetRepo::insert(app::NewBudget budget) -> app::Awaitable<BudgetResult> {
  // Values are checked first, so a refused value sends nothing to the database.
  auto fits = pg_budget_repo_local::check_budget_values(
      budget.name, budget.usd_limit, budget.credits_limit, budget.alert_thresholds);
  if (!fits) co_return std::unexpected(std::move(fits.error()));
  std::optional<std::string_view> tier;
  if (budget.scope_tier) tier = budget.scope_tier->text();
  // The id is made here by BudgetId::new_id, not by the table. The arguments bind $1 to $16 in
  // order, so any change must keep them in step with kInsert.
  auto row = co_await pool_.query_one(
      pg_budget_repo_local::kInsert, domain::BudgetId::new_id(), budget.organization_id,
      budget.name, tier, budget.scope_api_key_id, budget.scope_user_id, budget.scope_provider_id,
      budget.scope_model_id, budget.scope_kn_space_id, budget.usd_limit.to_string(),
      pg_budget_repo_local::credits_param(budget.credits_limit), budget.period.text(),
      budget.enforcement.text(), thresholds_to_json(budget.alert_thresholds),
      string_list_to_json(budget.alert_channels), budget.created_by);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_budget(*row);
}

auto PgBudgetRepo::update(domain::OrgId organization_id, domain::BudgetId id,
                          app::BudgetPatch patch) -> app::Awaitable<BudgetResult> {
  auto fits = pg_budget_repo_local::check_budget_values(
      patch.name, patch.usd_limit, patch.credits_limit, patch.alert_thresholds);
  if (!fits) co_return std::unexpected(std::move(fits.error()));
  // Each patch field is turned into its text or JSON form only when present, so an absent field
  // binds NULL and COALESCE keeps the stored value.
  std::optional<std::string> usd_limit;
  if (patch.usd_limit) usd_limit = patch.usd_limit->to_string();
  std::optional<std::string_view> period;
  if (patch.period) period = patch.period->text();
  std::optional<std::string_view> enforcement;
  if (patch.enforcement) enforcement = patch.enforcement->text();
  std::optional<std::string> thresholds;
  if (patch.alert_thresholds) thresholds = thresholds_to_json(*patch.alert_thresholds);
  std::optional<std::string> channels;
  if (patch.alert_channels) channels = string_list_to_json(*patch.alert_channels);
  // The order binds $1 to $11 of kUpdate, with the id and organization last, as the WHERE clause
  // uses them.
  auto row = co_await pool_.query_one(pg_budget_repo_local::kUpdate, patch.name, usd_limit,
                                      pg_budget_repo_local::credits_param(patch.credits_limit),
                                      period, enforcement, thresholds, channels, patch.is_active,
                                      patch.updated_by, id, organization_id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_budget(*row);
}

auto PgBudgetRepo::soft_delete(domain::OrgId organization_id, domain::BudgetId id)
    -> app::Awaitable<DoneResult> {
  // The update is tried first; a second query is needed only when it changed no row.
  auto changed = co_await pool_.execute(pg_budget_repo_local::kSoftDelete, id, organization_id);
  if (!changed) co_return std::unexpected(map_database_error(changed.error()));
  if (*changed > 0) co_return DoneResult();
  // Already deleted is done; absent or foreign is NotFound.
  auto row = co_await pool_.query_optional(pg_budget_repo_local::kExists, id, organization_id);
  // A row found here means the budget exists but was already deleted, since kExists ignores
  // deleted_at.
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  if (!*row) co_return std::unexpected(app::RepositoryError::not_found());
  co_return DoneResult();
}

auto PgBudgetRepo::find(domain::BudgetId budget_id, domain::Timestamp period_start)
    -> app::Awaitable<BudgetUsageRepo::FindResult> {
  // This overload reads usage, not budgets; a period with no usage row yet is an empty optional.
  auto row =
      co_await pool_.query_optional(pg_budget_repo_local::kFindUsage, budget_id, period_start);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  if (!*row) co_return std::nullopt;
  co_return decode_budget_usage(**row);
}

auto PgBudgetRepo::find_many(std::vector<domain::BudgetId> budget_ids,
                             domain::Timestamp period_start)
    -> app::Awaitable<BudgetUsageRepo::ListResult> {
  // An empty id list returns an empty result without querying.
  if (budget_ids.empty()) co_return std::vector<app::BudgetUsage>{};
  // The views point into budget_ids, a by-value parameter kept in the coroutine frame, so they
  // stay valid across the co_await; they are bound as the array that ANY($1) reads.
  std::vector<std::string_view> ids;
  ids.reserve(budget_ids.size());
  for (const auto& id : budget_ids) ids.push_back(id.view());
  auto rows = co_await pool_.query(pg_budget_repo_local::kFindManyUsage, ids, period_start);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, decode_budget_usage);
}

}  // namespace kestro::infra
