#pragma once

#include "application/ports/provider_credential_repo.hpp"
#include "infra/pg/pool.hpp"

// The columns decode_provider_credential_row reads, for statements of other repositories too.
#define KESTRO_PROVIDER_CREDENTIAL_COLUMNS                                             \
  "id, organization_id, provider_id, label, crypto_purpose, secret_envelope, status, " \
  "last_validated_at, last_error, created_at, updated_at"

namespace kestro::infra {

// Provider credentials over kestro.provider_credentials, soft-deleted by deleted_at. The sealed
// envelope passes through as bytes; nothing here opens it. Holds only the pool handle.
class PgProviderCredentialRepo final : public app::ProviderCredentialRepo {
 public:
  explicit PgProviderCredentialRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::ProviderCredentialRepo
  app::Awaitable<FindResult> find_by_id(domain::CredentialId id) override;
  app::Awaitable<FindResult> find(domain::OrgId organization_id,
                                  domain::CredentialId id) override;
  app::Awaitable<CredentialResult> insert(app::NewProviderCredential credential) override;
  app::Awaitable<CredentialResult> update(domain::OrgId organization_id, domain::CredentialId id,
                                          app::ProviderCredentialPatch patch) override;
  app::Awaitable<DoneResult> soft_delete(domain::OrgId organization_id,
                                         domain::CredentialId id) override;
  // Both lists page on (created_at, id) in listing order: the next page starts strictly after
  // the cursor credential's time and id, found among the organization's credentials (deleted
  // ones too, so a cursor deleted between pages still places the page). A cursor that names no
  // credential of the organization falls back to the ids that sort below it.
  app::Awaitable<ListResult> list(domain::OrgId organization_id,
                                  std::optional<domain::CredentialId> after,
                                  std::uint32_t limit) override;
  app::Awaitable<ListResult> list_by_provider(domain::OrgId organization_id,
                                              domain::ProviderId provider_id,
                                              std::optional<domain::CredentialId> after,
                                              std::uint32_t limit) override;

 private:
  pg::Pool pool_;
};

// One row of the credential select list.
std::expected<domain::ProviderCredential, app::RepositoryError> decode_provider_credential_row(
    const pg::Row& row);

}  // namespace kestro::infra
