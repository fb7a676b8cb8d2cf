/*
 * Renders an I18nError as Spanish text per kind, appending the kind's detail where one is kept.
 */
#include "application/ports/i18n_error.hpp"

#include <utility>

namespace kestro::app {

std::string I18nError::display() const {
  switch (kind) {
    // Quotes the refused size and kMaxOverrideBytes, so a 600000-byte payload reads as 600000
    // bytes against the 524288 maximum.
    case Kind::PayloadTooLarge:
      return "payload demasiado grande: " + std::to_string(size) + " bytes (máx " +
             std::to_string(kMaxOverrideBytes) + ")";
    case Kind::InvalidJson: return "JSON inválido: " + detail;
    case Kind::ControlCharacters: return "JSON contiene caracteres de control";
    case Kind::LocaleNotFound: return "locale no encontrado: " + detail;
    case Kind::Storage: return "error de almacenamiento: " + detail;
    case Kind::InvalidLocale: return "locale inválido: " + detail;
  }
  std::unreachable();
}

}  // namespace kestro::app
