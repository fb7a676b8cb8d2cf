/*
 * Declares the PostgreSQL-backed provider repository behind app::ProviderRepo, plus
 * KESTRO_PROVIDER_COLUMNS and decode_provider_row for other code to reuse. The macro and the
 * decoder must change together. The decoder reads settings through the settings_text alias the
 * macro sets, and it checks kind even though the record has no field for it.
 */
#pragma once

#include "application/ports/provider_repo.hpp"
#include "infra/pg/pool.hpp"

// The columns decode_provider_row reads, for statements of other repositories too.
#define KESTRO_PROVIDER_COLUMNS                                                          \
  "id, organization_id, name, kind, base_url, settings::text AS settings_text, status, " \
  "created_at, updated_at"

namespace kestro::infra {

// Providers over kestro.providers, soft-deleted by deleted_at. Holds only the pool handle.
class PgProviderRepo final : public app::ProviderRepo {
 public:
  explicit PgProviderRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::ProviderRepo
  app::Awaitable<FindResult> find_by_id(domain::ProviderId id) override;
  app::Awaitable<FindResult> find(domain::OrgId organization_id, domain::ProviderId id) override;
  // Matches the name case-insensitively within the organization, skipping deleted providers.
  app::Awaitable<FindResult> find_by_name(domain::OrgId organization_id,
                                          std::string name) override;
  app::Awaitable<ProviderResult> insert(app::NewProvider provider) override;
  app::Awaitable<ProviderResult> update(domain::OrgId organization_id, domain::ProviderId id,
                                        app::ProviderPatch patch) override;
  app::Awaitable<DoneResult> soft_delete(domain::OrgId organization_id,
                                         domain::ProviderId id) override;
  // Pages in descending id order; after starts the page strictly below that id.
  app::Awaitable<ListResult> list(domain::OrgId organization_id,
                                  std::optional<domain::ProviderId> after,
                                  std::uint32_t limit) override;

 private:
  pg::Pool pool_;
};

// One row of the provider select list.
std::expected<domain::Provider, app::RepositoryError> decode_provider_row(const pg::Row& row);

}  // namespace kestro::infra
