/*
 * Builds the error values the client returns, pairing each fixed text with a kind and a retry
 * flag. Cancellation and malformed answers are final; timeouts and unavailability may be retried.
 */
#include "providers/openai_compatible/provider_errors.hpp"

#include <string>

namespace kestro::providers::openai {

app::ProviderError provider_error(std::string_view message, app::ProviderErrorKind kind,
                                  bool retryable) {
  // The message is copied into an owned string; the remaining members are the retry flag, then the
  // kind.
  return app::ProviderError{std::string(message), retryable, kind};
}

app::ProviderError cancelled_error() {
  return provider_error(texts::kCancelled, app::ProviderErrorKind::Cancelled, false);
}
app::ProviderError timeout_error() {
  return provider_error(texts::kTimeout, app::ProviderErrorKind::Timeout, true);
}
app::ProviderError unavailable_error() {
  return provider_error(texts::kUnavailable, app::ProviderErrorKind::Unavailable, true);
}
app::ProviderError malformed_error(std::string_view message) {
  return provider_error(message, app::ProviderErrorKind::InvalidResponse, false);
}

app::EmbeddingError embedding_error(std::string_view message, app::EmbeddingErrorKind kind,
                                    bool retryable) {
  // Same layout as provider_error, with the embedding kind.
  return app::EmbeddingError{std::string(message), retryable, kind};
}

}  // namespace kestro::providers::openai
