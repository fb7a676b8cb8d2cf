#pragma once

#include "application/ports/model_preferences_repo.hpp"
#include "infra/pg/pool.hpp"

// The columns decode_model_preferences_row reads, for statements of other repositories too.
#define KESTRO_MODEL_PREFERENCES_COLUMNS \
  "organization_id, default_mode, default_tier, ranking, created_at, updated_at"

namespace kestro::infra {

// Model preferences over kestro.model_preferences, one row per organization. Holds only the pool
// handle.
class PgModelPreferencesRepo final : public app::ModelPreferencesRepo {
 public:
  explicit PgModelPreferencesRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::ModelPreferencesRepo
  app::Awaitable<FindResult> find(domain::OrgId organization_id) override;
  // One statement; concurrent calls for one organization leave one of them whole.
  app::Awaitable<PreferencesResult> upsert(domain::OrgId organization_id,
                                           app::NewModelPreferences preferences) override;

 private:
  pg::Pool pool_;
};

// One row of the model-preferences select list; the ranking must be a JSON array of model ids.
std::expected<domain::ModelPreferences, app::RepositoryError> decode_model_preferences_row(
    const pg::Row& row);

}  // namespace kestro::infra
