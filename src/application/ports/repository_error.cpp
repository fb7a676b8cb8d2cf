#include "application/ports/repository_error.hpp"

#include <utility>

namespace kestro::app {

std::string RepositoryError::display() const {
  switch (kind) {
    case Kind::NotFound: return "recurso no encontrado";
    case Kind::UniqueViolation: return "violación de constraint único: " + detail;
    case Kind::PreconditionFailed: return "precondición no cumplida: " + detail;
    case Kind::Backend: return "fallo de persistencia: " + detail;
  }
  std::unreachable();
}

std::string RepositoryError::debug() const {
  switch (kind) {
    case Kind::NotFound: return "NotFound";
    case Kind::UniqueViolation: return "UniqueViolation { constraint: \"" + detail + "\" }";
    case Kind::PreconditionFailed: return "PreconditionFailed { reason: \"" + detail + "\" }";
    case Kind::Backend: return "Backend { message: \"" + detail + "\" }";
  }
  std::unreachable();
}

}  // namespace kestro::app
