#pragma once

// Where the signed curated model catalog comes from. OfflineCatalogSource (the catalog built into
// the program) in production, FakeCuratedCatalogSource in tests.

#include <expected>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/curated_catalog_error.hpp"
#include "domain/curated_catalog.hpp"

namespace kestro::app {

// A catalog whose signature was verified, with its bookkeeping.
struct CuratedSnapshot {
  std::string version;
  std::string source_url;
  std::string signature;     // the Ed25519 signature, unpadded base64url
  std::string payload_hash;  // SHA-256 of the signed bytes, lower-case hex
  domain::CuratedCatalog catalog;

  friend bool operator==(const CuratedSnapshot&, const CuratedSnapshot&) = default;
};

class CuratedCatalogSource {
 public:
  using FetchResult = std::expected<CuratedSnapshot, CuratedCatalogError>;

  virtual ~CuratedCatalogSource() = default;

  // The catalog, verified and parsed on every call; a catalog whose signature does not verify is
  // never parsed. Safe from any number of tasks at once.
  virtual Awaitable<FetchResult> fetch() = 0;
};

}  // namespace kestro::app
