#pragma once

// The route of a public embeddings request: which model, provider and credential of the key's
// organization serve it. Unlike the chat routing it reads no preferences: it takes the active
// models that can embed, fit the mode and (without a named model) are of tier "balanced", whose
// provider is active with an active BYOK credential, and picks the first by locality (in auto),
// tier and id. Reads only; the store calls run one after another.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/embedding_provider.hpp"
#include "application/usecases/rag/organization_embedding_provider.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/model.hpp"

namespace kestro::app {

inline constexpr std::string_view kEmbeddingsSelectionTarget = "embeddings.provider_selection";

struct EmbeddingsRoute {
  std::string model;          // the model's external name, as the provider knows it
  std::string provider_name;  // shown to the caller
  std::shared_ptr<EmbeddingProvider> client;  // holds the opened key; wiped when dropped
};

struct EmbeddingsRouteError {
  enum class Kind : std::uint8_t {
    NoCandidate,           // no model passed every check
    ProviderGone,          // the chosen provider was not found on the second read
    NoCredential,          // the chosen provider has no active BYOK credential any more
    CredentialUnopenable,  // the envelope did not open
    CredentialNotUtf8,     // it opened to bytes that are not text
    NotSupported,          // no embeddings client for the provider
    StoreUnavailable,      // a store call failed
  };
  Kind kind = Kind::StoreUnavailable;

  friend bool operator==(const EmbeddingsRouteError&, const EmbeddingsRouteError&) = default;
};

using EmbeddingsRouteResult = std::expected<EmbeddingsRoute, EmbeddingsRouteError>;

// The winner among candidates: in auto local before cloud, then tier (basic to deep), then id
// byte by byte; in local and cloud tier, then id. nullptr when there is none.
const domain::Model* pick_embedding_model(const std::vector<domain::Model>& candidates,
                                          domain::RoutingMode mode);

// `model_name` is already trimmed; nullopt leaves the model to the tier rule. Logs its failures
// that are operators' business (store, envelope) under kEmbeddingsSelectionTarget. `deps` is
// borrowed: await the call before it goes.
Awaitable<EmbeddingsRouteResult> select_embeddings_route(const EmbeddingProviderDeps& deps,
                                                         domain::OrgId organization_id,
                                                         domain::RoutingMode mode,
                                                         std::optional<std::string> model_name);

}  // namespace kestro::app
