#pragma once

// Hands out the same two fakes for every endpoint and records the endpoints it was given (keys
// included, so a test can check which credential was opened).

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "application/ports/provider_client_factory.hpp"
#include "support/fakes/fake_chat_provider.hpp"
#include "support/fakes/fake_embedding_provider.hpp"

namespace kestro::testing_support {

class FakeProviderClientFactory final : public app::ProviderClientFactory {
 public:
  std::shared_ptr<FakeChatProvider> chat = std::make_shared<FakeChatProvider>();
  std::shared_ptr<FakeEmbeddingProvider> embeddings = std::make_shared<FakeEmbeddingProvider>();

  std::vector<app::ProviderEndpoint> endpoints() const {
    std::lock_guard lock(mu_);
    std::vector<app::ProviderEndpoint> out;
    for (const auto& e : endpoints_) out.push_back(e.clone());
    return out;
  }

  std::shared_ptr<app::ChatCompletionProvider> chat_client(
      app::ProviderEndpoint endpoint) const override {
    std::lock_guard lock(mu_);
    endpoints_.push_back(std::move(endpoint));
    return chat;
  }
  std::shared_ptr<app::EmbeddingProvider> embeddings_client(
      app::ProviderEndpoint endpoint) const override {
    std::lock_guard lock(mu_);
    endpoints_.push_back(std::move(endpoint));
    return embeddings;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<app::ProviderEndpoint> endpoints_;
};

}  // namespace kestro::testing_support
