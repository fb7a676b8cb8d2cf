#pragma once

// In-memory embeddings: each input becomes a vector of `dimensions` values derived from its
// bytes, so equal texts get equal vectors. Calls are recorded; fail_next/fail_all inject errors.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <vector>

#include "application/ports/embedding_provider.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeEmbeddingProvider final : public app::EmbeddingProvider,
                                    public FailableFake<app::EmbeddingError> {
 public:
  explicit FakeEmbeddingProvider(std::size_t dimensions = 4) : dimensions_(dimensions) {}

  std::vector<app::EmbeddingRequest> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  app::Awaitable<EmbedResult> embed(app::EmbeddingRequest request) override {
    std::lock_guard lock(mu_);
    calls_.push_back(request);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    app::EmbeddingResult result;
    result.model = request.model;
    for (const auto& text : request.inputs) {
      std::vector<float> v(dimensions_, 0.0F);
      for (std::size_t i = 0; i < text.size(); ++i) {
        v[i % dimensions_] += static_cast<float>(static_cast<unsigned char>(text[i]));
      }
      result.vectors.push_back(std::move(v));
    }
    co_return result;
  }

 private:
  std::size_t dimensions_;
  std::vector<app::EmbeddingRequest> calls_;
};

}  // namespace kestro::testing_support
