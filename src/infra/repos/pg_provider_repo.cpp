/*
 * Implements the provider repository over kestro.providers with one prepared statement per
 * operation. Each method binds its arguments in placeholder order and runs the statement on the
 * pool. It passes the outcome to optional_provider, one_provider or decode_rows, after database
 * failures are mapped with map_database_error. Providers are created with the single kind this
 * code knows. They are soft-deleted by setting deleted_at, after which no statement here sees
 * them. Listing pages in descending id order, choosing between two statements by whether a cursor
 * is given.
 */
#include "infra/repos/pg_provider_repo.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_provider_repo_local {
namespace {

// Matches the id in any organization; find adds the organization to the match.
constexpr pg::Statement kFindById{
    .name = "provider_find_by_id",
    .sql = "SELECT " KESTRO_PROVIDER_COLUMNS
           " FROM kestro.providers WHERE id = $1 AND deleted_at IS NULL"};
constexpr pg::Statement kFind{
    .name = "provider_find",
    .sql = "SELECT " KESTRO_PROVIDER_COLUMNS
           " FROM kestro.providers WHERE organization_id = $1 AND id = $2 "
           "AND deleted_at IS NULL"};
// lower() on both sides makes the match case-insensitive, so "Main" and "MAIN" find the same
// provider.
constexpr pg::Statement kFindByName{
    .name = "provider_find_by_name",
    .sql = "SELECT " KESTRO_PROVIDER_COLUMNS
           " FROM kestro.providers WHERE organization_id = $1 AND lower(name) = lower($2) "
           "AND deleted_at IS NULL"};
// settings arrives as text and is cast to jsonb in the statement. The kind is bound as $4 from
// kKind.
constexpr pg::Statement kInsert{
    .name = "provider_insert",
    .sql = "INSERT INTO kestro.providers (id, organization_id, name, kind, base_url, settings) "
           "VALUES ($1, $2, $3, $4, $5, $6::jsonb) RETURNING " KESTRO_PROVIDER_COLUMNS};
// Each COALESCE keeps its column when the parameter is NULL, so only the fields set in the patch
// change. kind is never updated.
constexpr pg::Statement kUpdate{
    .name = "provider_update",
    .sql = "UPDATE kestro.providers SET name = COALESCE($1, name), "
           "base_url = COALESCE($2, base_url), settings = COALESCE($3::jsonb, settings), "
           "status = COALESCE($4, status) "
           "WHERE organization_id = $5 AND id = $6 AND deleted_at IS NULL "
           "RETURNING " KESTRO_PROVIDER_COLUMNS};
constexpr pg::Statement kSoftDelete{
    .name = "provider_soft_delete",
    .sql = "UPDATE kestro.providers SET deleted_at = now() "
           "WHERE organization_id = $1 AND id = $2 AND deleted_at IS NULL"};
// Continues strictly below the cursor id in descending id order. The cursor row need not still
// exist, since only its id value is compared.
constexpr pg::Statement kListAfter{
    .name = "provider_list_after",
    .sql = "SELECT " KESTRO_PROVIDER_COLUMNS
           " FROM kestro.providers WHERE organization_id = $1 AND deleted_at IS NULL "
           "AND id < $2 ORDER BY id DESC LIMIT $3"};
// First page: there is no cursor parameter, so the limit is $2.
constexpr pg::Statement kListFirst{
    .name = "provider_list_first",
    .sql = "SELECT " KESTRO_PROVIDER_COLUMNS
           " FROM kestro.providers WHERE organization_id = $1 AND deleted_at IS NULL "
           "ORDER BY id DESC LIMIT $2"};

// The one kind there is; the record has no field for it.
constexpr std::string_view kKind = domain::ProviderKind(domain::ProviderKind::OpenaiCompatible)
                                       .text();
constexpr std::string_view kKindRejection = "providers.kind fuera del CHECK";
constexpr std::string_view kStatusRejection = "providers.status fuera del CHECK";

// Find paths only: a failed query becomes a repository error, no row becomes an empty optional,
// and a decode failure passes through.
app::ProviderRepo::FindResult optional_provider(
    std::expected<std::optional<pg::Row>, pg::DbFailure> row) {
  if (!row) return std::unexpected(map_database_error(row.error()));
  if (!*row) return std::nullopt;
  auto provider = decode_provider_row(**row);
  if (!provider) return std::unexpected(std::move(provider.error()));
  return std::move(*provider);
}

// Used by insert and update, whose statements must return a row.
app::ProviderRepo::ProviderResult one_provider(std::expected<pg::Row, pg::DbFailure> row) {
  if (!row) return std::unexpected(map_database_error(row.error()));
  return decode_provider_row(*row);
}

}  // namespace
}  // namespace pg_provider_repo_local

// Reads the columns in select-list order and stops at the first failure. kind is read and checked
// but not kept, because domain::Provider has no field for it. settings comes from the
// settings_text alias in KESTRO_PROVIDER_COLUMNS.
std::expected<domain::Provider, app::RepositoryError> decode_provider_row(const pg::Row& row) {
  auto id = read_id<domain::ProviderId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto name = get_column<std::string>(row, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto kind = read_word<domain::ProviderKind>(row, "kind", pg_provider_repo_local::kKindRejection);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto base_url = get_column<std::string>(row, "base_url");
  if (!base_url) return std::unexpected(std::move(base_url.error()));
  auto settings = get_column<std::string>(row, "settings_text");
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto status =
      read_word<domain::ProviderStatus>(row, "status", pg_provider_repo_local::kStatusRejection);
  if (!status) return std::unexpected(std::move(status.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return domain::Provider{.id = std::move(*id),
                          .organization_id = std::move(*org),
                          .name = std::move(*name),
                          .base_url = std::move(*base_url),
                          .settings_json = std::move(*settings),
                          .status = *status,
                          .created_at = *created_at,
                          .updated_at = *updated_at};
}

auto PgProviderRepo::find_by_id(domain::ProviderId id) -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_provider_repo_local::kFindById, id);
  co_return pg_provider_repo_local::optional_provider(std::move(row));
}

auto PgProviderRepo::find(domain::OrgId organization_id, domain::ProviderId id)
    -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_provider_repo_local::kFind, organization_id, id);
  co_return pg_provider_repo_local::optional_provider(std::move(row));
}

auto PgProviderRepo::find_by_name(domain::OrgId organization_id, std::string name)
    -> app::Awaitable<FindResult> {
  auto row =
      co_await pool_.query_optional(pg_provider_repo_local::kFindByName, organization_id, name);
  co_return pg_provider_repo_local::optional_provider(std::move(row));
}

auto PgProviderRepo::insert(app::NewProvider provider) -> app::Awaitable<ProviderResult> {
  // The id is generated here and sent as $1, and the kind is always kKind.
  auto id = domain::ProviderId::new_id();
  auto row = co_await pool_.query_one(pg_provider_repo_local::kInsert, id, provider.organization_id,
                                      provider.name, pg_provider_repo_local::kKind,
                                      provider.base_url, provider.settings_json);
  co_return pg_provider_repo_local::one_provider(std::move(row));
}

auto PgProviderRepo::update(domain::OrgId organization_id, domain::ProviderId id,
                            app::ProviderPatch patch) -> app::Awaitable<ProviderResult> {
  std::optional<std::string_view> status;
  // Status goes as its text form, or as NULL to leave the column as it is.
  if (patch.status) status = patch.status->text();
  // No row (unknown, foreign or deleted) fails as NotFound.
  auto row = co_await pool_.query_one(pg_provider_repo_local::kUpdate, patch.name, patch.base_url,
                                      patch.settings_json, status, organization_id, id);
  co_return pg_provider_repo_local::one_provider(std::move(row));
}

auto PgProviderRepo::soft_delete(domain::OrgId organization_id, domain::ProviderId id)
    -> app::Awaitable<DoneResult> {
  // An unknown, foreign or already-deleted provider changes zero rows, and require_changed_row
  // judges that count.
  auto changed = co_await pool_.execute(pg_provider_repo_local::kSoftDelete, organization_id, id);
  co_return require_changed_row(changed);
}

auto PgProviderRepo::list(domain::OrgId organization_id, std::optional<domain::ProviderId> after,
                          std::uint32_t limit) -> app::Awaitable<ListResult> {
  // Clamped once and bound as a 64-bit integer in either branch.
  const std::int64_t clamped = clamp_page_limit(limit);
  std::expected<pg::Rows, pg::DbFailure> rows;
  // With a cursor, rows start strictly below its id; without one, the first page starts at the
  // highest id.
  if (after) {
    rows =
        co_await pool_.query(pg_provider_repo_local::kListAfter, organization_id, *after, clamped);
  } else {
    rows = co_await pool_.query(pg_provider_repo_local::kListFirst, organization_id, clamped);
  }
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, decode_provider_row);
}

}  // namespace kestro::infra
