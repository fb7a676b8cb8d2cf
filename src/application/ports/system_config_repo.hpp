#pragma once

// The instance-wide settings administrators change at run time, one row for the whole
// instance. PgSystemConfigRepo in production, FakeSystemConfigRepo in tests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/clearable.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/time.hpp"

namespace kestro::app {

// The initializers are the built-in defaults, in force until the first put(); the timestamps
// of the defaults are the Unix epoch.
struct SystemConfig {
  bool otlp_enabled = false;
  std::optional<std::string> otlp_endpoint{};
  std::int32_t log_retention_days = 90;
  std::int32_t audit_log_retention_days = 365;
  std::string default_locale = "es";
  std::string default_timezone = "UTC";
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};

  friend bool operator==(const SystemConfig&, const SystemConfig&) = default;
};

// An absent field keeps the current value.
struct SystemConfigPatch {
  std::optional<std::string> default_locale{};
  std::optional<std::string> default_timezone{};
  Clearable<std::string> otlp_endpoint{};
  std::optional<std::int32_t> log_retention_days{};  // at least 1
  std::optional<std::int32_t> audit_log_retention_days{};  // at least 1
  std::optional<bool> otlp_enabled{};
};

class SystemConfigRepo {
 public:
  using ConfigResult = std::expected<SystemConfig, RepositoryError>;

  virtual ~SystemConfigRepo() = default;

  // The stored settings, or the built-in defaults while none were stored. Reads only.
  virtual Awaitable<ConfigResult> get() = 0;
  // Applies the patch to the stored settings (the defaults when none are stored) in one
  // statement, so overlapping calls that name different fields all take effect, and returns the
  // result. A retention below one day is PreconditionFailed
  // "system_config.<column> fuera de rango", refused before anything is sent.
  virtual Awaitable<ConfigResult> put(SystemConfigPatch patch) = 0;
};

}  // namespace kestro::app
