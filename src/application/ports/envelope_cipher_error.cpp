/*
 * Renders an EnvelopeCipherError as Spanish text per kind; UnknownPurpose appends the refused
 * purpose, Cipher the library's message, while Malformed and NotAuthenticated carry no detail.
 */
#include "application/ports/envelope_cipher_error.hpp"

#include <utility>

namespace kestro::app {

std::string EnvelopeCipherError::display() const {
  switch (kind) {
    case Kind::UnknownPurpose: return "purpose desconocido: " + detail;
    case Kind::Malformed: return "envelope malformado";
    case Kind::NotAuthenticated: return "envelope no autenticado";
    case Kind::Cipher: return "envelope cipher: " + detail;
  }
  std::unreachable();
}

}  // namespace kestro::app
