/*
 * Renders a PasswordHasherError as a Spanish message; only Internal appends the library's detail.
 */
#include "application/ports/password_hasher_error.hpp"

#include <utility>

namespace kestro::app {

std::string PasswordHasherError::display() const {
  switch (kind) {
    case Kind::MalformedHash: return "hash con formato inválido";
    case Kind::Internal: return "fallo interno del hasher: " + detail;
  }
  std::unreachable();
}

}  // namespace kestro::app
