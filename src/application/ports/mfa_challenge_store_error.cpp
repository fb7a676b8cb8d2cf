/*
 * Renders an MfaChallengeStoreError as the store's message behind a fixed prefix.
 */
#include "application/ports/mfa_challenge_store_error.hpp"

#include <utility>

namespace kestro::app {

std::string MfaChallengeStoreError::display() const {
  switch (kind) {
    case Kind::Backend: return "challenge store: " + detail;
  }
  std::unreachable();
}

}  // namespace kestro::app
