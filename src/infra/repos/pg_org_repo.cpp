/*
 * Implements the organization repository over kestro.organizations with four prepared statements
 * that share one select list. Each method runs one statement on the pool and maps a database
 * failure with map_database_error. It then turns the row into an app::Organization with
 * decode_organization_row. Lookups go through find_one, which yields an empty optional when
 * nothing matches. Insert and update take their result from RETURNING, so the caller sees the
 * stored row, defaults included. Soft-deleted organizations are invisible to every statement with
 * a WHERE clause.
 */
#include "infra/repos/pg_org_repo.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_org_repo_local {
namespace {

// Spliced in by string-literal concatenation, so each statement's SQL stays constexpr. settings is
// cast to text under the alias settings_json, the name decode_organization_row reads, so changing
// either side alone breaks decoding.
#define KESTRO_ORG_COLUMNS "id, slug, name, settings::text AS settings_json, created_at, updated_at"

constexpr pg::Statement kFindById{
    .name = "org_find_by_id",
    .sql = "SELECT " KESTRO_ORG_COLUMNS
           " FROM kestro.organizations WHERE id = $1 AND deleted_at IS NULL"};
constexpr pg::Statement kFindBySlug{
    .name = "org_find_by_slug",
    .sql = "SELECT " KESTRO_ORG_COLUMNS
           " FROM kestro.organizations WHERE slug = $1 AND deleted_at IS NULL"};
// `settings` keeps its default, the empty object.
constexpr pg::Statement kInsert{
    .name = "org_insert",
    .sql = "INSERT INTO kestro.organizations (id, slug, name) VALUES ($1, $2, $3) "
           "RETURNING " KESTRO_ORG_COLUMNS};
// COALESCE keeps a column when its parameter is NULL, so a NULL name or settings leaves that
// column unchanged. A deleted or unknown id matches no row, and RETURNING then yields nothing.
constexpr pg::Statement kUpdate{
    .name = "org_update",
    .sql = "UPDATE kestro.organizations SET name = COALESCE($2, name), "
           "settings = COALESCE($3::jsonb, settings) "
           "WHERE id = $1 AND deleted_at IS NULL RETURNING " KESTRO_ORG_COLUMNS};

#undef KESTRO_ORG_COLUMNS

// find_by_id and find_by_slug: one text parameter, at most one row.
app::Awaitable<app::OrgRepo::FindResult> find_one(pg::Pool& pool, pg::Statement statement,
                                                  std::string key) {
  auto row = co_await pool.query_optional(statement, key);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  // A missing row is not an error here: an unknown slug and a soft-deleted organization both come
  // back as an empty optional.
  if (!*row) co_return std::nullopt;
  auto org = decode_organization_row(**row);
  if (!org) co_return std::unexpected(std::move(org.error()));
  co_return std::move(*org);
}

}  // namespace
}  // namespace pg_org_repo_local

// Reads the columns in select-list order and returns the first failure, so a row is either fully
// decoded or rejected.
std::expected<app::Organization, app::RepositoryError> decode_organization_row(const pg::Row& row) {
  auto id = read_id<domain::OrgId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto slug = get_column<std::string>(row, "slug");
  if (!slug) return std::unexpected(std::move(slug.error()));
  auto name = get_column<std::string>(row, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto settings = get_column<std::string>(row, "settings_json");
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return app::Organization{.id = std::move(*id),
                           .slug = std::move(*slug),
                           .name = std::move(*name),
                           .settings_json = std::move(*settings),
                           .created_at = *created_at,
                           .updated_at = *updated_at};
}

// The id goes to the query in its text form, the same single text parameter that find_by_slug
// passes.
auto PgOrgRepo::find_by_id(domain::OrgId id) -> app::Awaitable<FindResult> {
  return pg_org_repo_local::find_one(pool_, pg_org_repo_local::kFindById, std::move(id).str());
}

auto PgOrgRepo::find_by_slug(std::string slug) -> app::Awaitable<FindResult> {
  return pg_org_repo_local::find_one(pool_, pg_org_repo_local::kFindBySlug, std::move(slug));
}

auto PgOrgRepo::insert(app::NewOrganization org) -> app::Awaitable<OrgResult> {
  // The id is generated here, not by the database, and sent as $1.
  const auto id = domain::OrgId::new_id();
  auto row = co_await pool_.query_one(pg_org_repo_local::kInsert, id, org.slug, org.name);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_organization_row(*row);
}

auto PgOrgRepo::update(domain::OrgId id, app::OrganizationPatch patch)
    -> app::Awaitable<OrgResult> {
  auto row =
      co_await pool_.query_one(pg_org_repo_local::kUpdate, id, patch.name, patch.settings_json);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_organization_row(*row);
}

}  // namespace kestro::infra
