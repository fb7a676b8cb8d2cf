#pragma once

// Translation bundles read from two directories: the bundled one shipped with
// the installation and the overrides one administrators write through the
// console. The list lives behind a read-write lock; a reload reads every file
// first and holds the write lock only to swap. File work of requests runs on
// the CPU pool, never on the I/O threads.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/clock.hpp"
#include "application/ports/i18n_catalog.hpp"

namespace kestro::runtime {
class CpuPool;
}

namespace kestro::infra {

// Size, then one JSON text (the message ends with its line and column), then
// UTF-8, then no control character but tab, line feed and carriage return, and
// none of U+007F to U+009F.
[[nodiscard]] std::expected<void, app::I18nError> validate_i18n_payload(std::string_view payload);

// The top-level string "version" of an object payload, else "unknown".
std::string i18n_payload_version(std::string_view payload);

// Letters and digits of any script, "-" and "_" of the locale, then ".json";
// nullopt when that keeps nothing or more than 64 bytes. No separator, "..",
// NUL or other byte can reach a path.
std::optional<std::string> override_file_name(std::string_view locale);

// Appends the bundles of `dir` in listing order: files named "<stem>.json"
// whose payload passes validate_i18n_payload; others are skipped (unreadable or
// invalid ones with a warning). A directory that cannot be listed adds nothing.
void load_i18n_dir(const std::filesystem::path& dir, app::I18nSource source, domain::Timestamp now,
                   std::vector<app::I18nBundle>& out);

class FileI18nCatalog final : public app::I18nCatalog {
 public:
  // Loads both directories at once. An empty overrides path disables writing:
  // nothing is ever written relative to the working directory.
  FileI18nCatalog(std::filesystem::path bundled_dir, std::filesystem::path overrides_dir,
                  std::shared_ptr<runtime::CpuPool> cpu_pool,
                  std::shared_ptr<const app::Clock> clock);

  // app::I18nCatalog
  app::Awaitable<ListResult> list() override;
  app::Awaitable<BundleResult> put_override(std::string locale, std::string payload) override;
  app::Awaitable<VoidResult> delete_override(std::string locale) override;
  app::Awaitable<VoidResult> reload() override;

  // The same work on the calling thread (start-up, tests, and the pool's side
  // of the above).
  ListResult list_now() const;
  BundleResult put_override_now(const std::string& locale, std::string_view payload);
  VoidResult delete_override_now(const std::string& locale);
  VoidResult reload_now();

 private:
  std::filesystem::path bundled_dir_;
  std::filesystem::path overrides_dir_;
  std::shared_ptr<runtime::CpuPool> cpu_pool_;
  std::shared_ptr<const app::Clock> clock_;
  mutable std::shared_mutex mutex_;
  std::vector<app::I18nBundle> bundles_;  // guarded by mutex_
  // Reloads in the order they began reading: one that read before a write but finished after a
  // later reload would otherwise put the older files back.
  std::atomic<std::uint64_t> next_reload_{0};
  std::uint64_t listed_reload_ = 0;  // guarded by mutex_
};

}  // namespace kestro::infra
