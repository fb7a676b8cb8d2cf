#pragma once

// The inventory of the console's translation bundles: one JSON file per locale
// in a bundled directory and an overrides directory. Only locale, version, load
// time and origin are kept; the translations themselves are not served.
// FileI18nCatalog in production.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/i18n_error.hpp"
#include "domain/time.hpp"

namespace kestro::app {

enum class I18nSource : std::uint8_t { Bundled, Override };

struct I18nBundle {
  std::string locale;   // the file name without ".json"
  std::string version;  // the payload's top-level string "version", else "unknown"
  domain::Timestamp loaded_at{};
  I18nSource source = I18nSource::Bundled;

  friend bool operator==(const I18nBundle&, const I18nBundle&) = default;
};

class I18nCatalog {
 public:
  using ListResult = std::expected<std::vector<I18nBundle>, I18nError>;
  using BundleResult = std::expected<I18nBundle, I18nError>;
  using VoidResult = std::expected<void, I18nError>;

  virtual ~I18nCatalog() = default;

  // A copy of the loaded list: the bundled directory's files, then the
  // overrides'.
  virtual Awaitable<ListResult> list() = 0;
  // Checks the payload (size, JSON, UTF-8, control characters), writes it as
  // the locale's override file, reloads, and returns the bundle under the
  // locale as given. InvalidLocale when the locale keeps no usable file name;
  // Storage when writing fails (nothing half-written stays).
  virtual Awaitable<BundleResult> put_override(std::string locale, std::string payload) = 0;
  // Removes the locale's override file and reloads; LocaleNotFound when there
  // is none.
  virtual Awaitable<VoidResult> delete_override(std::string locale) = 0;
  // Reads both directories again and replaces the list as a whole.
  virtual Awaitable<VoidResult> reload() = 0;
};

}  // namespace kestro::app
