/*
 * Renders the one-line texts of both secret-provider error types. They share the NoKek text and
 * the Backend prefix, so the two types print identically for those kinds.
 */
#include "application/ports/secret_provider_error.hpp"

#include <utility>

namespace kestro::app {

namespace secret_provider_error_local {
namespace {
constexpr std::string_view kNoKek = "secret provider sin KEK disponible";
constexpr std::string_view kBackendPrefix = "secret provider: ";
}  // namespace
}  // namespace secret_provider_error_local

// Only Backend appends `detail`; `found` and `expected_purpose` never appear in the text.
std::string SecretProviderError::display() const {
  switch (kind) {
    case Kind::NoKek:
      return std::string(secret_provider_error_local::kNoKek);
    case Kind::Malformed: return "envelope malformado";
    case Kind::UnsupportedVersion: return "versión de envelope no soportada";
    case Kind::UnsupportedPurpose: return "purpose de envelope no soportado";
    case Kind::PurposeMismatch: return "purpose del envelope no coincide";
    case Kind::KeyVersionUnavailable: return "key_version no disponible";
    case Kind::NotAuthenticated: return "envelope no autenticado";
    case Kind::Backend:
      // A detail of "rng failed" gives "secret provider: rng failed".
      return std::string(secret_provider_error_local::kBackendPrefix) + detail;
  }
  std::unreachable();
}

std::string KeyAvailabilityError::display() const {
  switch (kind) {
    case Kind::NoKek:
      return std::string(secret_provider_error_local::kNoKek);
    case Kind::Backend:
      return std::string(secret_provider_error_local::kBackendPrefix) + detail;
  }
  // Only NoKek and Backend may be passed; any other value is undefined behaviour.
  std::unreachable();
}

}  // namespace kestro::app
