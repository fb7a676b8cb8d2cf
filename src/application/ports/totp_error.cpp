/*
 * Turns a TotpError into display text: a label for its kind followed by the detail.
 */
#include "application/ports/totp_error.hpp"

#include <utility>

namespace kestro::app {

std::string TotpError::display() const {
  switch (kind) {
    case Kind::InvalidSecret: return "secret TOTP inválido: " + detail;
    case Kind::Adapter: return "TOTP adapter: " + detail;
  }
  std::unreachable();
}

}  // namespace kestro::app
