#pragma once

// Turns a provider's endpoint into clients. Built once at start-up over the one shared HTTP
// client; neither operation fails, does I/O or checks the endpoint (a bad URL or key shows up at
// the first call).

#include <memory>

#include "application/ports/chat_completion_provider.hpp"
#include "application/ports/embedding_provider.hpp"

namespace kestro::app {

class ProviderClientFactory {
 public:
  virtual ~ProviderClientFactory() = default;
  virtual std::shared_ptr<ChatCompletionProvider> chat_client(ProviderEndpoint endpoint) const = 0;
  virtual std::shared_ptr<EmbeddingProvider> embeddings_client(ProviderEndpoint endpoint) const = 0;
};

}  // namespace kestro::app
