#pragma once

// An organization's routing defaults and model ranking, at most one row per organization.
// PgModelPreferencesRepo in production, FakeModelPreferencesRepo in tests.

#include <expected>
#include <optional>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/model.hpp"

namespace kestro::app {

struct NewModelPreferences {
  domain::RoutingMode default_mode = domain::RoutingMode::Auto;
  std::optional<domain::ModelTier> default_tier{};
  std::vector<domain::ModelId> ranking{};  // in order of preference
};

class ModelPreferencesRepo {
 public:
  using FindResult = std::expected<std::optional<domain::ModelPreferences>, RepositoryError>;
  using PreferencesResult = std::expected<domain::ModelPreferences, RepositoryError>;

  virtual ~ModelPreferencesRepo() = default;

  // The stored preferences, or nullopt when the organization never saved any (the caller
  // supplies its defaults). Reads only.
  virtual Awaitable<FindResult> find(domain::OrgId organization_id) = 0;
  // Replaces the organization's preferences whole (a missing tier clears the stored one),
  // creating the row on the first call, and returns them.
  virtual Awaitable<PreferencesResult> upsert(domain::OrgId organization_id,
                                              NewModelPreferences preferences) = 0;
};

}  // namespace kestro::app
