#pragma once

// The client of providers that speak the chat-completions wire format: plain and streamed chat
// and embeddings, over the one shared HTTP client. Immutable once built; one client serves any
// number of concurrent calls. It never retries and never consults the circuit breaker.

#include <chrono>
#include <cstddef>
#include <memory>

#include "application/ports/chat_completion_provider.hpp"
#include "application/ports/embedding_provider.hpp"
#include "application/ports/provider_client_factory.hpp"

namespace kestro::http_client {
class HttpClient;
}

namespace kestro::providers::openai {

inline constexpr std::string_view kLogTarget = "kestro_providers::openai_compatible";
// A plain chat answer, an error body, or an embeddings answer past this is refused.
inline constexpr std::size_t kMaxResponseBytes = std::size_t{16} << 20;
inline constexpr std::chrono::milliseconds kEmbeddingsTimeout{60'000};

class OpenAiCompatibleClient final : public app::ChatCompletionProvider,
                                     public app::EmbeddingProvider {
 public:
  OpenAiCompatibleClient(app::ProviderEndpoint endpoint,
                         std::shared_ptr<http_client::HttpClient> http,
                         std::chrono::milliseconds embeddings_timeout = kEmbeddingsTimeout);

  // app::ChatCompletionProvider
  app::Awaitable<CompleteResult> complete(app::ProviderChatRequest request,
                                          app::CancelFlag cancel) override;
  app::Awaitable<StreamResult> stream(app::ProviderChatRequest request,
                                      app::CancelFlag cancel) override;
  // app::EmbeddingProvider
  app::Awaitable<EmbedResult> embed(app::EmbeddingRequest request) override;

 private:
  const app::ProviderEndpoint endpoint_;
  const std::shared_ptr<http_client::HttpClient> http_;
  const std::chrono::milliseconds embeddings_timeout_;
};

class OpenAiCompatibleClientFactory final : public app::ProviderClientFactory {
 public:
  explicit OpenAiCompatibleClientFactory(
      std::shared_ptr<http_client::HttpClient> http,
      std::chrono::milliseconds embeddings_timeout = kEmbeddingsTimeout);

  // app::ProviderClientFactory
  std::shared_ptr<app::ChatCompletionProvider> chat_client(
      app::ProviderEndpoint endpoint) const override;
  std::shared_ptr<app::EmbeddingProvider> embeddings_client(
      app::ProviderEndpoint endpoint) const override;

 private:
  std::shared_ptr<http_client::HttpClient> http_;
  std::chrono::milliseconds embeddings_timeout_;
};

}  // namespace kestro::providers::openai
