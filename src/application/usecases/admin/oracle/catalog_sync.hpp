#pragma once

// The catalog sync: fetches the curated catalog, records its version once for the instance, turns
// it into one pending change proposal of the acting organization and marks the version applied.
// It never touches providers or models.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/usecases/admin/actor_context.hpp"
#include "application/usecases/admin/oracle/oracle_admin_error.hpp"

namespace kestro::app {

class AuditLogRepo;
class CatalogProposalRepo;
class CatalogSnapshotRepo;
class CuratedCatalogSource;
class OracleEventRepo;

struct CatalogSyncPorts {
  std::shared_ptr<CuratedCatalogSource> source;
  std::shared_ptr<CatalogSnapshotRepo> snapshots;
  std::shared_ptr<CatalogProposalRepo> proposals;
  std::shared_ptr<OracleEventRepo> events;
  std::shared_ptr<AuditLogRepo> audit;
};

struct CatalogSyncOutcome {
  std::uint64_t proposals_created = 0;  // 0 or 1
  bool snapshot_updated = false;        // went through to marking the snapshot applied
  std::optional<std::string> skip_reason{};

  friend bool operator==(const CatalogSyncOutcome&, const CatalogSyncOutcome&) = default;
};

// A source failure or an already applied version is a skipped sync (an outcome with its
// reason), not an error; only the snapshot and proposal stores fail it (Backend). The catalog
// event of an invalid signature and the audit entry are written fail-soft. Nothing written
// before a failure is undone. The ports are awaited one after the other.
Awaitable<std::expected<CatalogSyncOutcome, OracleAdminError>> run_catalog_sync(
    CatalogSyncPorts ports, AdminActorContext actor);

}  // namespace kestro::app
