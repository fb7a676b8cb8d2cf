#pragma once

// Each version of the signed curated catalog the instance has fetched, once per version, for the
// whole instance. PgCatalogSnapshotRepo in production, FakeCatalogSnapshotRepo in tests.

#include <expected>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::app {

struct CatalogSnapshot {
  domain::CatalogSnapshotId id;
  std::string version;
  domain::Timestamp fetched_at{};
  std::string source_url;
  std::string signature;
  std::string payload_hash;
  bool applied = false;

  friend bool operator==(const CatalogSnapshot&, const CatalogSnapshot&) = default;
};

class CatalogSnapshotRepo {
 public:
  using FindResult = std::expected<std::optional<CatalogSnapshot>, RepositoryError>;
  using GetResult = std::expected<CatalogSnapshot, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;

  virtual ~CatalogSnapshotRepo() = default;

  // The snapshot fetched last (by fetched_at alone), or nullopt when none is stored.
  virtual Awaitable<FindResult> latest() = 0;
  // The snapshot with that id, or nullopt.
  virtual Awaitable<FindResult> find_by_id(domain::CatalogSnapshotId id) = 0;
  // Stores a new, unapplied snapshot of `version`, or, when that version is stored already,
  // changes nothing and returns the stored one as it is.
  virtual Awaitable<GetResult> insert_or_get(std::string version, std::string source_url,
                                             std::string signature, std::string payload_hash) = 0;
  // Marks the snapshot applied. Idempotent; an id of no snapshot succeeds too.
  virtual Awaitable<DoneResult> mark_applied(domain::CatalogSnapshotId id) = 0;
};

}  // namespace kestro::app
