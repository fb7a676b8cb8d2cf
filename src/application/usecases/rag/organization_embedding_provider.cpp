/*
 * Turns one embedding call for a fixed organization into a call on a provider client built just
 * for it. It lists active models with the requested external name and keeps the first that can
 * embed. It then loads that model's provider, which must be active, and scans the provider's
 * credentials for an active one sealed for BYOK use. The credential is opened into secret bytes,
 * checked as UTF-8, and handed with the provider's name and base URL to the client factory. Each
 * failing step returns its own fixed text; only a model that cannot embed and a client without
 * embeddings are non-retryable rejections.
 */
#include "application/usecases/rag/organization_embedding_provider.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/ports/model_repo.hpp"
#include "application/ports/provider_client_factory.hpp"
#include "application/ports/provider_credential_repo.hpp"
#include "application/ports/provider_repo.hpp"
#include "application/ports/secret_provider.hpp"
#include "common/utf8.hpp"
#include "domain/enums.hpp"

namespace kestro::app {

namespace organization_embedding_provider_local {
namespace {

// The model lookup reads two rows only: enough to skip one same-named model that cannot embed.
constexpr std::uint32_t kModelRows = 2;
// At most this many credentials of the provider are read, so an active one past the first 200 the
// repo returns is never considered.
constexpr std::uint32_t kCredentialRows = 200;

EmbeddingError failure(std::string_view message, bool retryable, EmbeddingErrorKind kind) {
  return EmbeddingError{std::string(message), retryable, kind};
}

// A credential qualifies only when active and when its stored crypto purpose names the same BYOK
// purpose that secrets->open() is given below.
bool usable_credential(const domain::ProviderCredential& c) {
  return c.status == domain::CredentialStatus::Active &&
         c.crypto_purpose == secret_purpose_name(SecretPurpose::ByokCredentials);
}

}  // namespace
}  // namespace organization_embedding_provider_local

auto OrganizationEmbeddingProvider::embed(EmbeddingRequest request) -> Awaitable<EmbedResult> {
  using Kind = EmbeddingErrorKind;
  namespace t = embedding_texts;

  // The name match is exact and only kModelRows rows come back, so two same-named models where
  // neither embeds end in kModelUnavailable.
  ModelQuery query{.organization_id = organization_id_,
                   .status = domain::ModelStatus::Active,
                   .external_name = request.model,
                   .limit = organization_embedding_provider_local::kModelRows};
  // Only a repo error is retryable here; an empty list falls through to the capability scan and
  // comes back as Rejected.
  auto models = co_await deps_.models->list(std::move(query));
  if (!models)
    co_return std::unexpected(organization_embedding_provider_local::failure(
        t::kModelLookupFailed, true, Kind::Unavailable));
  const domain::Model* model = nullptr;
  for (const auto& m : *models) {
    if (domain::supports_embeddings(m.capabilities)) {
      model = &m;
      break;
    }
  }
  if (model == nullptr) {
    co_return std::unexpected(organization_embedding_provider_local::failure(
        t::kModelUnavailable, false, Kind::Rejected));
  }

  domain::OrgId org = organization_id_;
  domain::ProviderId provider_id = model->provider_id;
  // The outer result fails on a repo error, and the inner optional is empty when the organization
  // has no such provider; both are reported as retryable Unavailable.
  auto provider = co_await deps_.providers->find(std::move(org), std::move(provider_id));
  if (!provider) {
    co_return std::unexpected(organization_embedding_provider_local::failure(
        t::kProviderLookupFailed, true, Kind::Unavailable));
  }
  if (!*provider) {
    co_return std::unexpected(organization_embedding_provider_local::failure(
        t::kProviderUnavailable, true, Kind::Unavailable));
  }
  if ((*provider)->status != domain::ProviderStatus::Active) {
    co_return std::unexpected(organization_embedding_provider_local::failure(
        t::kProviderInactive, true, Kind::Unavailable));
  }

  domain::OrgId cred_org = organization_id_;
  domain::ProviderId cred_provider = (*provider)->id;
  auto credentials = co_await deps_.credentials->list_by_provider(
      std::move(cred_org), std::move(cred_provider), std::nullopt,
      organization_embedding_provider_local::kCredentialRows);
  if (!credentials) {
    co_return std::unexpected(organization_embedding_provider_local::failure(
        t::kCredentialLookupFailed, true, Kind::Unavailable));
  }
  // The pointer is non-const because the credential's envelope is moved out of the list when it is
  // opened.
  domain::ProviderCredential* credential = nullptr;
  for (auto& c : *credentials) {
    if (organization_embedding_provider_local::usable_credential(c)) {
      credential = &c;
      break;
    }
  }
  if (credential == nullptr) {
    co_return std::unexpected(organization_embedding_provider_local::failure(
        t::kCredentialUnavailable, true, Kind::Unavailable));
  }

  // The opened key lives in SecretBytes from here on: wiped when the client is dropped.
  auto opened = deps_.secrets->open(SecretPurpose::ByokCredentials,
                                    std::move(credential->secret_envelope));
  // A failed open and a key that is not valid UTF-8 both give kCredentialInvalid, so the caller
  // cannot tell the two apart.
  if (!opened || !common::is_valid_utf8(opened->view())) {
    co_return std::unexpected(organization_embedding_provider_local::failure(
        t::kCredentialInvalid, true, Kind::Unavailable));
  }
  // The endpoint takes the opened bytes by move; no copy of the key stays in this frame.
  ProviderEndpoint endpoint{(*provider)->name, (*provider)->base_url, std::move(*opened)};
  auto client = deps_.clients->embeddings_client(std::move(endpoint));
  // An empty client means the provider cannot embed, which is final, hence non-retryable Rejected.
  if (!client)
    co_return std::unexpected(
        organization_embedding_provider_local::failure(t::kNotSupported, false, Kind::Rejected));

  // The provider's result, success or error, is passed back as it is.
  auto result = co_await client->embed(std::move(request));
  co_return result;
}

// Each call builds a new provider that shares the resolver's dependency pointers; nothing is kept
// per organization between calls.
std::shared_ptr<EmbeddingProvider> OrganizationEmbeddingProviderResolver::for_organization(
    domain::OrgId organization_id) const {
  return std::make_shared<OrganizationEmbeddingProvider>(std::move(organization_id), deps_);
}

}  // namespace kestro::app
