/*
 * Turns a DocumentStorageError into its Spanish display text, one fixed sentence per kind;
 * Unavailable and Internal append the storage's own detail.
 */
#include "application/ports/document_storage_error.hpp"

#include <utility>

namespace kestro::app {

std::string DocumentStorageError::display() const {
  switch (kind) {
    case Kind::NotFound: return "documento no encontrado en storage";
    case Kind::Unavailable: return "storage no disponible: " + detail;
    case Kind::Internal: return "error interno de storage: " + detail;
  }
  std::unreachable();
}

}  // namespace kestro::app
