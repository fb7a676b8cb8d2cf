/*
 * Stores an organization's financial caps. Lookups fetch the active cap of an organization or any
 * cap by id. insert checks the limit and thresholds, creates the cap active with a new id and
 * returns the stored row. update applies a partial patch scoped to the organization. Every row is
 * read back through decode_financial_cap using the columns of KESTRO_FINANCIAL_CAP_COLUMNS.
 */
#include "infra/repos/pg_financial_cap_repo.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/money_columns.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_financial_cap_repo_local {
namespace {

// The predicate of instance_financial_caps_one_active_uidx: at most one index entry.
constexpr pg::Statement kFindActive{
    .name = "financial_cap_find_active",
    .sql = "SELECT " KESTRO_FINANCIAL_CAP_COLUMNS
           " FROM kestro.instance_financial_caps WHERE organization_id = $1 AND is_active = TRUE"};
// Not filtered by organization: any cap id is found, whatever organization it belongs to.
constexpr pg::Statement kFindById{
    .name = "financial_cap_find_by_id",
    .sql = "SELECT " KESTRO_FINANCIAL_CAP_COLUMNS " FROM kestro.instance_financial_caps WHERE id = $1"};
// $7 fills both created_by and updated_by, and every inserted cap starts active. With the unique
// partial index, inserting while the organization already has an active cap fails on that index.
constexpr pg::Statement kInsert{
    .name = "financial_cap_insert",
    .sql = "INSERT INTO kestro.instance_financial_caps (id, organization_id, usd_limit, period, "
           "alert_thresholds, alert_channels, is_active, created_by, updated_by) "
           "VALUES ($1, $2, $3::numeric, $4, $5::jsonb, $6::jsonb, TRUE, $7, $7) "
           "RETURNING " KESTRO_FINANCIAL_CAP_COLUMNS};
// A NULL parameter keeps the column through COALESCE, so a patch can change a value but never
// clear it. updated_by is always replaced, and an id outside the given organization matches no
// row.
constexpr pg::Statement kUpdate{
    .name = "financial_cap_update",
    .sql = "UPDATE kestro.instance_financial_caps SET "
           "usd_limit = COALESCE($1::numeric, usd_limit), "
           "period = COALESCE($2, period), "
           "alert_thresholds = COALESCE($3::jsonb, alert_thresholds), "
           "alert_channels = COALESCE($4::jsonb, alert_channels), "
           "is_active = COALESCE($5, is_active), "
           "updated_by = $6 "
           "WHERE id = $7 AND organization_id = $8 RETURNING " KESTRO_FINANCIAL_CAP_COLUMNS};

// Only values that are present are checked, so an update that leaves out the limit or thresholds
// skips those checks.
std::expected<void, app::RepositoryError> check_cap_values(
    const std::optional<domain::UsdAmount>& usd_limit,
    const std::optional<std::vector<std::uint8_t>>& thresholds) {
  if (usd_limit && !is_storable_limit(*usd_limit)) {
    return std::unexpected(out_of_range("instance_financial_caps.usd_limit"));
  }
  if (thresholds && !are_storable_thresholds(*thresholds)) {
    return std::unexpected(out_of_range("instance_financial_caps.alert_thresholds"));
  }
  return {};
}

// No row gives an empty optional; a row that fails to decode gives its error.
app::FinancialCapRepo::FindResult decode_optional(const std::optional<pg::Row>& row) {
  if (!row) return std::nullopt;
  auto cap = decode_financial_cap(*row);
  if (!cap) return std::unexpected(std::move(cap.error()));
  return std::move(*cap);
}

}  // namespace
}  // namespace pg_financial_cap_repo_local

// Reads each column in select-list order and stops at the first failure. period must be a word
// known to BudgetPeriod, and thresholds and channels are parsed from the text of their jsonb
// columns.
std::expected<domain::FinancialCap, app::RepositoryError> decode_financial_cap(const pg::Row& row) {
  auto id = read_id<domain::FinancialCapId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto usd_limit = read_usd_amount(row, "usd_limit", "instance_financial_caps.usd_limit inválido");
  if (!usd_limit) return std::unexpected(std::move(usd_limit.error()));
  auto period = read_word<domain::BudgetPeriod>(row, "period",
                                                "instance_financial_caps.period fuera del CHECK");
  if (!period) return std::unexpected(std::move(period.error()));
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
  return domain::FinancialCap{.id = std::move(*id),
                              .organization_id = std::move(*org),
                              .usd_limit = *usd_limit,
                              .period = *period,
                              .alert_thresholds = std::move(*thresholds),
                              .alert_channels = std::move(*channels),
                              .is_active = *is_active,
                              .created_by = std::move(*created_by),
                              .updated_by = std::move(*updated_by),
                              .created_at = *created_at,
                              .updated_at = *updated_at};
}

auto PgFinancialCapRepo::find_active(domain::OrgId organization_id)
    -> app::Awaitable<FindResult> {
  auto row =
      co_await pool_.query_optional(pg_financial_cap_repo_local::kFindActive, organization_id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return pg_financial_cap_repo_local::decode_optional(*row);
}

// Shares decode_optional with find_active, so both report a missing cap the same way.
auto PgFinancialCapRepo::find_by_id(domain::FinancialCapId id) -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_financial_cap_repo_local::kFindById, id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return pg_financial_cap_repo_local::decode_optional(*row);
}

// Validation runs before the query, so a refused limit or threshold never reaches the database.
auto PgFinancialCapRepo::insert(app::NewFinancialCap cap) -> app::Awaitable<CapResult> {
  auto fits = pg_financial_cap_repo_local::check_cap_values(cap.usd_limit, cap.alert_thresholds);
  if (!fits) co_return std::unexpected(std::move(fits.error()));
  // The limit goes as decimal text cast to numeric and the period as its word. Thresholds and
  // channels go as JSON text cast to jsonb.
  auto row = co_await pool_.query_one(
      pg_financial_cap_repo_local::kInsert, domain::FinancialCapId::new_id(), cap.organization_id,
      cap.usd_limit.to_string(), cap.period.text(), thresholds_to_json(cap.alert_thresholds),
      string_list_to_json(cap.alert_channels), cap.created_by);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_financial_cap(*row);
}

// Each patch field becomes a parameter only when present. Trace: a patch holding only is_active =
// false sends NULL for the limit, period, thresholds and channels, so the row changes only
// is_active and updated_by.
auto PgFinancialCapRepo::update(domain::OrgId organization_id, domain::FinancialCapId id,
                                app::FinancialCapPatch patch) -> app::Awaitable<CapResult> {
  auto fits =
      pg_financial_cap_repo_local::check_cap_values(patch.usd_limit, patch.alert_thresholds);
  if (!fits) co_return std::unexpected(std::move(fits.error()));
  std::optional<std::string> usd_limit;
  if (patch.usd_limit) usd_limit = patch.usd_limit->to_string();
  std::optional<std::string_view> period;
  if (patch.period) period = patch.period->text();
  std::optional<std::string> thresholds;
  if (patch.alert_thresholds) thresholds = thresholds_to_json(*patch.alert_thresholds);
  std::optional<std::string> channels;
  if (patch.alert_channels) channels = string_list_to_json(*patch.alert_channels);
  auto row =
      co_await pool_.query_one(pg_financial_cap_repo_local::kUpdate, usd_limit, period, thresholds,
                               channels, patch.is_active, patch.updated_by, id, organization_id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_financial_cap(*row);
}

}  // namespace kestro::infra
