#pragma once

// Binds an EmbeddingProvider to one organization, so retrieval and ingestion embed through the
// organization's own provider and credential. OrganizationEmbeddingProviderResolver in
// production.

#include <memory>

#include "application/ports/embedding_provider.hpp"
#include "domain/ids.hpp"

namespace kestro::app {

class EmbeddingProviderResolver {
 public:
  virtual ~EmbeddingProviderResolver() = default;
  // A provider bound to the organization. Looks nothing up and cannot fail: every lookup
  // happens, and may fail, inside each embed() call.
  virtual std::shared_ptr<EmbeddingProvider> for_organization(
      domain::OrgId organization_id) const = 0;
};

}  // namespace kestro::app
