/*
 * Maps each ProviderErrorKind to the code string reported for it. InvalidResponse shares the code
 * of BadRequest and Cancelled that of StreamInterrupted, so only the kind itself tells those pairs
 * apart.
 */
#include "application/ports/provider_error.hpp"

#include <utility>

namespace kestro::app {

std::string_view provider_error_code(ProviderErrorKind kind) {
  using Kind = ProviderErrorKind;
  switch (kind) {
    case Kind::AuthFailed: return "PROVIDER_AUTH_FAILED";
    case Kind::RateLimited: return "PROVIDER_RATE_LIMITED";
    case Kind::Timeout: return "PROVIDER_TIMEOUT";
    case Kind::Unavailable: return "PROVIDER_UNAVAILABLE";
    case Kind::CircuitOpen: return "PROVIDER_CIRCUIT_OPEN";
    case Kind::BadRequest: return "PROVIDER_BAD_REQUEST";
    case Kind::ModelUnavailable: return "MODEL_UNAVAILABLE";
    case Kind::StreamInterrupted: return "STREAM_INTERRUPTED";
    // The code alone cannot separate this from BadRequest; callers that must tell them apart keep
    // the kind.
    case Kind::InvalidResponse: return "PROVIDER_BAD_REQUEST";
    case Kind::Cancelled: return "STREAM_INTERRUPTED";
  }
  // Only a named enumerator may be passed; any other value is undefined behaviour.
  std::unreachable();
}

}  // namespace kestro::app
