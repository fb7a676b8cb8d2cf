/*
 * Renders each curated catalog failure kind as its display message.
 */
#include "application/ports/curated_catalog_error.hpp"

#include <utility>

namespace kestro::app {

std::string CuratedCatalogError::display() const {
  switch (kind) {
    case Kind::Unavailable: return "fuente del catalogo curado no disponible";
    case Kind::InvalidSignature:
      return "firma Ed25519 del snapshot curado invalida: payload descartado";
    // Only this kind appends the detail text; the other two ignore it.
    case Kind::InvalidPayload: return "payload del snapshot curado invalido: " + detail;
  }
  // Each enumerator returns above, so only a value outside the enum would reach here.
  std::unreachable();
}

}  // namespace kestro::app
