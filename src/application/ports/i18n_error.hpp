#pragma once

// The failure of the translation catalog.

#include <cstdint>
#include <string>
#include <utility>

namespace kestro::app {

struct I18nError {
  // InvalidLocale: the locale gives no usable override file name.
  enum class Kind {
    PayloadTooLarge,
    InvalidJson,
    ControlCharacters,
    LocaleNotFound,
    Storage,
    InvalidLocale,
  };

  // The largest translation override accepted, in bytes; the display text quotes it.
  static constexpr std::uint64_t kMaxOverrideBytes = 524288;

  Kind kind = Kind::Storage;
  std::uint64_t size = 0;  // PayloadTooLarge: the size refused
  std::string detail;      // InvalidJson: the parser's message; LocaleNotFound: the locale;
                           // Storage: the file system's message;
                           // InvalidLocale: the locale

  static I18nError payload_too_large(std::uint64_t size) {
    return {Kind::PayloadTooLarge, size, {}};
  }
  static I18nError invalid_json(std::string text) { return {Kind::InvalidJson, 0, std::move(text)}; }
  static I18nError control_characters() { return {Kind::ControlCharacters, 0, {}}; }
  static I18nError locale_not_found(std::string locale) {
    return {Kind::LocaleNotFound, 0, std::move(locale)};
  }
  static I18nError storage(std::string text) { return {Kind::Storage, 0, std::move(text)}; }
  static I18nError invalid_locale(std::string locale) {
    return {Kind::InvalidLocale, 0, std::move(locale)};
  }

  std::string display() const;

  friend bool operator==(const I18nError&, const I18nError&) = default;
};

}  // namespace kestro::app
