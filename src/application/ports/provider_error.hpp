#pragma once

// The failure of the chat-completion provider port and of the circuit breaker. `message` is
// always one of our own fixed texts, never the provider's words: a plain error answer never shows
// it, while the "error" event of a streamed answer carries it to the client.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::app {

// `BadRequest` is the provider refusing our payload and `InvalidResponse` an answer, chunk or
// event we cannot read (or a request we cannot encode).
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

// The code of each kind ("PROVIDER_TIMEOUT", ...). Two pairs share a code and stay distinct kinds.
std::string_view provider_error_code(ProviderErrorKind kind);

struct ProviderError {
  std::string message;
  bool retryable = false;
  ProviderErrorKind kind = ProviderErrorKind::Unavailable;

  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

}  // namespace kestro::app
