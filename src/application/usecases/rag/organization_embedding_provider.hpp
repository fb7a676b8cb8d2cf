#pragma once

// The embedding provider of one organization: on every call it finds the model by its external
// name, the model's provider and an active credential of it, opens the credential and hands the
// call to a fresh provider client. Nothing is cached, so an administrator's change to a model,
// provider or credential acts on the next call. Immutable; any number of tasks may call it.

#include <memory>

#include "application/ports/embedding_provider.hpp"
#include "application/ports/embedding_provider_resolver.hpp"
#include "domain/ids.hpp"

namespace kestro::app {

class ModelRepo;
class ProviderRepo;
class ProviderCredentialRepo;
class SecretProvider;
class ProviderClientFactory;

struct EmbeddingProviderDeps {
  std::shared_ptr<ModelRepo> models;
  std::shared_ptr<ProviderRepo> providers;
  std::shared_ptr<ProviderCredentialRepo> credentials;
  std::shared_ptr<const SecretProvider> secrets;
  std::shared_ptr<const ProviderClientFactory> clients;
};

// The fixed texts of the failures before the provider is called.
namespace embedding_texts {
inline constexpr std::string_view kModelLookupFailed = "fallo al resolver modelo de embeddings";
inline constexpr std::string_view kModelUnavailable = "modelo de embeddings no disponible";
inline constexpr std::string_view kProviderLookupFailed = "fallo al resolver provider de embeddings";
inline constexpr std::string_view kProviderUnavailable = "provider de embeddings no disponible";
inline constexpr std::string_view kProviderInactive =
    "provider de embeddings no soportado o inactivo";
inline constexpr std::string_view kCredentialLookupFailed =
    "fallo al resolver credencial de embeddings";
inline constexpr std::string_view kCredentialUnavailable =
    "credencial BYOK de embeddings no disponible";
inline constexpr std::string_view kCredentialInvalid = "credencial BYOK de embeddings inválida";
inline constexpr std::string_view kNotSupported = "provider seleccionado no soporta embeddings";
}  // namespace embedding_texts

class OrganizationEmbeddingProvider final : public EmbeddingProvider {
 public:
  OrganizationEmbeddingProvider(domain::OrgId organization_id, EmbeddingProviderDeps deps)
      : organization_id_(std::move(organization_id)), deps_(std::move(deps)) {}

  const domain::OrgId& organization_id() const { return organization_id_; }

  // EmbeddingProvider
  // `request.model` is a model's external name (exact); the inputs go to the provider as given.
  // A failure before the provider call comes back with one of the texts above; a provider
  // failure comes back unchanged.
  Awaitable<EmbedResult> embed(EmbeddingRequest request) override;

 private:
  const domain::OrgId organization_id_;
  const EmbeddingProviderDeps deps_;
};

class OrganizationEmbeddingProviderResolver final : public EmbeddingProviderResolver {
 public:
  explicit OrganizationEmbeddingProviderResolver(EmbeddingProviderDeps deps)
      : deps_(std::move(deps)) {}

  // EmbeddingProviderResolver
  std::shared_ptr<EmbeddingProvider> for_organization(
      domain::OrgId organization_id) const override;

 private:
  const EmbeddingProviderDeps deps_;
};

}  // namespace kestro::app
