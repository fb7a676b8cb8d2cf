/*
 * Stores catalog snapshots in kestro.catalog_snapshots, one row per version, and reads them
 * through decode_catalog_snapshot. The read paths use query_optional and the local
 * decode_optional, so a missing row returns an empty optional rather than an error. insert_or_get
 * keeps at most one row per version: its insert is skipped on a version conflict, and the select
 * that follows returns whichever row holds that version. mark_applied only sets the applied flag
 * and reports success even when no row matched.
 */
#include "infra/repos/pg_catalog_snapshot_repo.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/oracle_row_reads.hpp"

namespace kestro::infra {
namespace rows = oracle_rows;

namespace pg_catalog_snapshot_repo_local {
namespace {

// Shared by every select here so decode_catalog_snapshot always finds the same column names.
#define KESTRO_SNAPSHOT_COLUMNS \
  "id, version, fetched_at, source_url, signature, payload_hash, applied"

// Ordered by fetched_at, not by version, so the most recently fetched snapshot is returned even if
// its version sorts lower.
constexpr pg::Statement kLatest{
    .name = "catalog_snapshot_latest",
    .sql = "SELECT " KESTRO_SNAPSHOT_COLUMNS
           " FROM kestro.catalog_snapshots ORDER BY fetched_at DESC LIMIT 1"};

constexpr pg::Statement kFindById{
    .name = "catalog_snapshot_find_by_id",
    .sql = "SELECT " KESTRO_SNAPSHOT_COLUMNS " FROM kestro.catalog_snapshots WHERE id = $1"};

// fetched_at and applied are not supplied, so the row takes their column defaults; a repeated
// version makes the insert a no-op instead of an error.
constexpr pg::Statement kInsert{
    .name = "catalog_snapshot_insert",
    .sql = "INSERT INTO kestro.catalog_snapshots (id, version, source_url, signature, "
           "payload_hash) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (version) DO NOTHING"};

constexpr pg::Statement kFindByVersion{
    .name = "catalog_snapshot_find_by_version",
    .sql = "SELECT " KESTRO_SNAPSHOT_COLUMNS
           " FROM kestro.catalog_snapshots WHERE version = $1"};

// Affects at most the row with that id; the count is not checked by mark_applied.
constexpr pg::Statement kMarkApplied{
    .name = "catalog_snapshot_mark_applied",
    .sql = "UPDATE kestro.catalog_snapshots SET applied = true WHERE id = $1"};

#undef KESTRO_SNAPSHOT_COLUMNS

}  // namespace
}  // namespace pg_catalog_snapshot_repo_local

// Every column is required; only the id is parsed beyond its column type, the rest are taken as
// stored.
std::expected<app::CatalogSnapshot, app::RepositoryError> decode_catalog_snapshot(
    const pg::Row& row) {
  auto id_text = rows::column<std::string>(row, "id", "catalog_snapshots.id");
  if (!id_text) return std::unexpected(std::move(id_text.error()));
  auto id =
      rows::id<domain::CatalogSnapshotId>(std::move(*id_text), "catalog_snapshots.id prefix");
  if (!id) return std::unexpected(std::move(id.error()));
  auto version = rows::column<std::string>(row, "version", "catalog_snapshots.version");
  if (!version) return std::unexpected(std::move(version.error()));
  auto fetched_at = rows::time(row, "fetched_at", "catalog_snapshots.fetched_at");
  if (!fetched_at) return std::unexpected(std::move(fetched_at.error()));
  auto source_url = rows::column<std::string>(row, "source_url", "catalog_snapshots.source_url");
  if (!source_url) return std::unexpected(std::move(source_url.error()));
  auto signature = rows::column<std::string>(row, "signature", "catalog_snapshots.signature");
  if (!signature) return std::unexpected(std::move(signature.error()));
  auto payload_hash =
      rows::column<std::string>(row, "payload_hash", "catalog_snapshots.payload_hash");
  if (!payload_hash) return std::unexpected(std::move(payload_hash.error()));
  auto applied = rows::column<bool>(row, "applied", "catalog_snapshots.applied");
  if (!applied) return std::unexpected(std::move(applied.error()));
  return app::CatalogSnapshot{.id = std::move(*id),
                              .version = std::move(*version),
                              .fetched_at = *fetched_at,
                              .source_url = std::move(*source_url),
                              .signature = std::move(*signature),
                              .payload_hash = std::move(*payload_hash),
                              .applied = *applied};
}

namespace pg_catalog_snapshot_repo_local {
namespace {

// Same three outcomes as the proposal repository's helper: mapped database error, empty optional
// for no row, or the decoded snapshot.
std::expected<std::optional<app::CatalogSnapshot>, app::RepositoryError> decode_optional(
    const std::expected<std::optional<pg::Row>, pg::DbFailure>& row) {
  if (!row) return std::unexpected(map_database_error(row.error()));
  if (!*row) return std::nullopt;
  auto snapshot = decode_catalog_snapshot(**row);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return std::move(*snapshot);
}

}  // namespace
}  // namespace pg_catalog_snapshot_repo_local

auto PgCatalogSnapshotRepo::latest() -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_catalog_snapshot_repo_local::kLatest);
  co_return pg_catalog_snapshot_repo_local::decode_optional(row);
}

auto PgCatalogSnapshotRepo::find_by_id(domain::CatalogSnapshotId id)
    -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_catalog_snapshot_repo_local::kFindById, id);
  co_return pg_catalog_snapshot_repo_local::decode_optional(row);
}

auto PgCatalogSnapshotRepo::insert_or_get(std::string version, std::string source_url,
                                          std::string signature, std::string payload_hash)
    -> app::Awaitable<GetResult> {
  auto id = domain::CatalogSnapshotId::new_id();
  // The affected count is not inspected; on a version conflict the stored row keeps its earlier
  // id, source_url, signature and payload_hash, not these arguments.
  auto inserted = co_await pool_.execute(pg_catalog_snapshot_repo_local::kInsert, id, version,
                                         source_url, signature, payload_hash);
  if (!inserted) co_return std::unexpected(map_database_error(inserted.error()));
  // Read by version, not by the id generated above, because that id is unused when the insert was
  // skipped.
  auto row = co_await pool_.query_one(pg_catalog_snapshot_repo_local::kFindByVersion, version);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_catalog_snapshot(*row);
}

auto PgCatalogSnapshotRepo::mark_applied(domain::CatalogSnapshotId id)
    -> app::Awaitable<DoneResult> {
  // Only a database failure makes this an error.
  auto done = co_await pool_.execute(pg_catalog_snapshot_repo_local::kMarkApplied, id);
  if (!done) co_return std::unexpected(map_database_error(done.error()));
  co_return DoneResult{};
}

}  // namespace kestro::infra
