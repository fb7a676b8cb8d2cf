#pragma once

#include "application/ports/catalog_snapshot_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Catalog snapshots over kestro.catalog_snapshots. Holds only the pool handle.
class PgCatalogSnapshotRepo final : public app::CatalogSnapshotRepo {
 public:
  explicit PgCatalogSnapshotRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::CatalogSnapshotRepo
  app::Awaitable<FindResult> latest() override;
  app::Awaitable<FindResult> find_by_id(domain::CatalogSnapshotId id) override;
  // Two statements outside a transaction: an insert that skips a stored version, then the read
  // of that version's row.
  app::Awaitable<GetResult> insert_or_get(std::string version, std::string source_url,
                                          std::string signature,
                                          std::string payload_hash) override;
  app::Awaitable<DoneResult> mark_applied(domain::CatalogSnapshotId id) override;

 private:
  pg::Pool pool_;
};

// One row of the snapshot select list; failures are labelled "catalog_snapshots.<column>".
std::expected<app::CatalogSnapshot, app::RepositoryError> decode_catalog_snapshot(
    const pg::Row& row);

}  // namespace kestro::infra
