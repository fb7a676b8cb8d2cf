/*
 * Chooses the model, provider and opened credential for an embeddings request in two passes. The
 * first pass lists active models and the organization's providers, then each candidate's
 * credentials, to filter candidates; pick_embedding_model chooses the winner. The second pass
 * reads the winner's provider and credentials again before opening the secret, so a provider or
 * credential that vanished in between answers ProviderGone or NoCredential. Store failures are
 * logged and become StoreUnavailable. Finally the client factory builds an embeddings client from
 * the provider's endpoint and the opened key.
 */
#include "application/usecases/embeddings/embeddings_route.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/ports/model_repo.hpp"
#include "application/ports/provider_client_factory.hpp"
#include "application/ports/provider_credential_repo.hpp"
#include "application/ports/provider_repo.hpp"
#include "application/ports/secret_provider.hpp"
#include "common/utf8.hpp"
#include "logging/log.hpp"

namespace kestro::app {

namespace embeddings_route_local {
namespace {

// Each list call reads at most 200 rows; rows past those are never seen by the selection.
constexpr std::uint32_t kListRows = 200;

// In auto every locality fits; in local or cloud only the matching one does.
bool fits_mode(domain::ModelLocality locality, domain::RoutingMode mode) {
  switch (mode) {
    case domain::RoutingMode::Local: return locality == domain::ModelLocality::Local;
    case domain::RoutingMode::Cloud: return locality == domain::ModelLocality::Cloud;
    case domain::RoutingMode::Auto: return true;
  }
  std::unreachable();
}

bool usable_credential(const domain::ProviderCredential& c) {
  // A credential counts only when it is active and was sealed under the BYOK purpose name.
  return c.status == domain::CredentialStatus::Active &&
         c.crypto_purpose == secret_purpose_name(SecretPurpose::ByokCredentials);
}

// The store's reason goes to the log; the caller sees only StoreUnavailable.
EmbeddingsRouteError store_failure(const RepositoryError& error) {
  logging::error(kEmbeddingsSelectionTarget,
                 "fallo de persistencia al seleccionar provider de embeddings",
                 {{"reason", error.display()}});
  return {EmbeddingsRouteError::Kind::StoreUnavailable};
}

EmbeddingsRouteError refused(EmbeddingsRouteError::Kind kind) { return {kind}; }

}  // namespace
}  // namespace embeddings_route_local

const domain::Model* pick_embedding_model(const std::vector<domain::Model>& candidates,
                                          domain::RoutingMode mode) {
  // Outside auto the locality slot is a constant 0, so it never decides the order.
  const bool by_locality = mode == domain::RoutingMode::Auto;
  auto key = [by_locality](const domain::Model& m) {
    return std::make_tuple(by_locality ? m.locality.code() : std::uint8_t{0}, m.tier.code(),
                           m.id.view());
  };
  // min_element keeps the first of equal keys; an empty list gives end, hence nullptr.
  auto best = std::min_element(candidates.begin(), candidates.end(),
                               [&](const domain::Model& a, const domain::Model& b) {
                                 return key(a) < key(b);
                               });
  return best == candidates.end() ? nullptr : &*best;
}

Awaitable<EmbeddingsRouteResult> select_embeddings_route(const EmbeddingProviderDeps& deps,
                                                         domain::OrgId organization_id,
                                                         domain::RoutingMode mode,
                                                         std::optional<std::string> model_name) {
  using Kind = EmbeddingsRouteError::Kind;

  // A named model lifts the tier filter; without one only Balanced models are listed. The mode is
  // also passed as the locality filter.
  ModelQuery query{.organization_id = organization_id,
                   .status = domain::ModelStatus::Active,
                   .tier = model_name
                               ? std::nullopt
                               : std::optional<domain::ModelTier>(domain::ModelTier::Balanced),
                   .locality = mode,
                   .external_name = model_name,
                   .limit = embeddings_route_local::kListRows};
  auto models = co_await deps.models->list(std::move(query));
  if (!models) co_return std::unexpected(embeddings_route_local::store_failure(models.error()));

  domain::OrgId providers_org = organization_id;
  // Providers are listed once and searched in memory for each model.
  auto providers = co_await deps.providers->list(std::move(providers_org), std::nullopt,
                                                 embeddings_route_local::kListRows);
  if (!providers)
    co_return std::unexpected(embeddings_route_local::store_failure(providers.error()));

  std::vector<domain::Model> candidates;
  for (auto& model : *models) {
    if (!domain::supports_embeddings(model.capabilities)) continue;
    if (!embeddings_route_local::fits_mode(model.locality, mode)) continue;
    const auto provider = std::find_if(
        providers->begin(), providers->end(),
        [&](const domain::Provider& p) { return p.id == model.provider_id; });
    // A provider missing from the listed rows, or not active, drops the model.
    if (provider == providers->end() || provider->status != domain::ProviderStatus::Active) {
      continue;
    }
    domain::OrgId cred_org = organization_id;
    domain::ProviderId cred_provider = provider->id;
    // One credentials call per surviving model, one after another; a store failure here aborts the
    // whole selection instead of skipping the model.
    auto credentials = co_await deps.credentials->list_by_provider(
        std::move(cred_org), std::move(cred_provider), std::nullopt,
        embeddings_route_local::kListRows);
    if (!credentials)
      co_return std::unexpected(embeddings_route_local::store_failure(credentials.error()));
    if (std::none_of(credentials->begin(), credentials->end(),
                     embeddings_route_local::usable_credential))
      continue;
    candidates.push_back(std::move(model));
  }
  // winner points into candidates, so its provider id and external name are copied before
  // candidates is cleared.
  const domain::Model* winner = pick_embedding_model(candidates, mode);
  if (winner == nullptr)
    co_return std::unexpected(embeddings_route_local::refused(Kind::NoCandidate));
  domain::ProviderId provider_id = winner->provider_id;
  std::string external_name = winner->external_name;
  // The lists are released before the next awaits; winner must not be used after this.
  candidates.clear();
  models->clear();
  providers->clear();

  domain::OrgId find_org = organization_id;
  domain::ProviderId find_id = provider_id;
  auto provider = co_await deps.providers->find(std::move(find_org), std::move(find_id));
  if (!provider) co_return std::unexpected(embeddings_route_local::store_failure(provider.error()));
  // An empty find result means the provider is gone since the list was read.
  if (!*provider) co_return std::unexpected(embeddings_route_local::refused(Kind::ProviderGone));

  domain::OrgId cred_org = organization_id;
  domain::ProviderId cred_provider = provider_id;
  auto credentials =
      co_await deps.credentials->list_by_provider(std::move(cred_org), std::move(cred_provider),
                                                  std::nullopt, embeddings_route_local::kListRows);
  if (!credentials)
    co_return std::unexpected(embeddings_route_local::store_failure(credentials.error()));
  // The first usable credential in list order is taken.
  const auto credential = std::find_if(credentials->begin(), credentials->end(),
                                       embeddings_route_local::usable_credential);
  if (credential == credentials->end())
    co_return std::unexpected(embeddings_route_local::refused(Kind::NoCredential));

  auto opened =
      deps.secrets->open(SecretPurpose::ByokCredentials, std::move(credential->secret_envelope));
  if (!opened) {
    logging::error(kEmbeddingsSelectionTarget, "no se pudo abrir credencial BYOK",
                   {{"provider_id", provider_id.view()},
                    {"credential_id", credential->id.view()},
                    {"reason", opened.error().display()}});
    // The opening reason goes to the log; the caller sees only the kind.
    co_return std::unexpected(embeddings_route_local::refused(Kind::CredentialUnopenable));
  }
  // The log names only the provider and credential ids, never the key bytes.
  if (!common::is_valid_utf8(opened->view())) {
    logging::error(kEmbeddingsSelectionTarget, "credencial BYOK no es UTF-8",
                   {{"provider_id", provider_id.view()},
                    {"credential_id", credential->id.view()}});
    co_return std::unexpected(embeddings_route_local::refused(Kind::CredentialNotUtf8));
  }

  std::string provider_name = (*provider)->name;
  // The opened key moves into the endpoint, so the provider name is copied first.
  ProviderEndpoint endpoint{(*provider)->name, (*provider)->base_url, std::move(*opened)};
  auto client = deps.clients->embeddings_client(std::move(endpoint));
  // A null client means the factory offers no embeddings for this provider.
  if (!client) co_return std::unexpected(embeddings_route_local::refused(Kind::NotSupported));
  co_return EmbeddingsRoute{std::move(external_name), std::move(provider_name), std::move(client)};
}

}  // namespace kestro::app
