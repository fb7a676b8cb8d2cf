#pragma once

#include "application/ports/model_repo.hpp"
#include "infra/pg/pool.hpp"

// The columns decode_model_row reads, for statements of other repositories too.
#define KESTRO_MODEL_COLUMNS                                                                  \
  "id, organization_id, provider_id, external_name, display_name, capabilities, modalities, " \
  "context_window, max_output_tokens, tier, locality, status, "                               \
  "metadata::text AS metadata_json, created_at, updated_at"

namespace kestro::infra {

// The model registry over kestro.models, soft-deleted by deleted_at. Holds only the pool handle.
class PgModelRepo final : public app::ModelRepo {
 public:
  explicit PgModelRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::ModelRepo
  app::Awaitable<FindResult> find(domain::OrgId organization_id, domain::ModelId id) override;
  app::Awaitable<ModelResult> insert(app::NewModel model) override;
  app::Awaitable<ListResult> list(app::ModelQuery query) override;
  app::Awaitable<FindResult> update(domain::OrgId organization_id, domain::ModelId id,
                                    app::ModelPatch patch) override;
  app::Awaitable<DeletedResult> soft_delete(domain::OrgId organization_id,
                                            domain::ModelId id) override;

 private:
  pg::Pool pool_;
};

// One row of the model select list.
std::expected<domain::Model, app::RepositoryError> decode_model_row(const pg::Row& row);

}  // namespace kestro::infra
