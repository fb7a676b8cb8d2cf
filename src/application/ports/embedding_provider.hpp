#pragma once

// The embeddings port of a model provider: texts in, one vector per text out, in input order.
// OpenAiCompatibleClient in production, FakeEmbeddingProvider in tests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"

namespace kestro::app {

struct EmbeddingRequest {
  std::string model;
  std::vector<std::string> inputs;
};

struct EmbeddingUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> total_tokens;
  bool estimated = false;

  friend bool operator==(const EmbeddingUsage&, const EmbeddingUsage&) = default;
};

struct EmbeddingResult {
  std::string model;
  std::vector<std::vector<float>> vectors;
  std::optional<EmbeddingUsage> usage;

  friend bool operator==(const EmbeddingResult&, const EmbeddingResult&) = default;
};

enum class EmbeddingErrorKind : std::uint8_t { Unavailable, Timeout, Rejected, Malformed };

// `message` is one of our fixed texts; the provider's error body never enters it.
struct EmbeddingError {
  std::string message;
  bool retryable = false;
  EmbeddingErrorKind kind = EmbeddingErrorKind::Unavailable;

  friend bool operator==(const EmbeddingError&, const EmbeddingError&) = default;
};

class EmbeddingProvider {
 public:
  using EmbedResult = std::expected<EmbeddingResult, EmbeddingError>;

  virtual ~EmbeddingProvider() = default;
  // One call with every input; never retried. Vectors are not checked for length.
  virtual Awaitable<EmbedResult> embed(EmbeddingRequest request) = 0;
};

}  // namespace kestro::app
