#pragma once

// The failure the chat-completion provider port hands back to the gateway. The message is the
// provider's own description: it goes to logs and to the "error" event of a streamed answer,
// never into a plain error answer.

#include <cstdint>
#include <string>

namespace kestro::app {

enum class ProviderErrorKind : std::uint8_t {
  AuthFailed,
  RateLimited,
  Timeout,
  Unavailable,
  CircuitOpen,
  BadRequest,
  ModelUnavailable,
  StreamInterrupted,
  InvalidResponse,
  Cancelled,
};

struct ProviderError {
  std::string message;
  bool retryable = false;
  ProviderErrorKind kind = ProviderErrorKind::Unavailable;

  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

}  // namespace kestro::app
