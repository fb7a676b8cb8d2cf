#pragma once

// The process configuration, read once from the environment at start-up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/secret_bytes.hpp"
#include "domain/net.hpp"
#include "infra/pg/tcp_timeouts.hpp"

namespace kestro::server {

enum class AppEnvironment { Development, Test, Production };
enum class LogFormat { Json, Text };

// "development", "test", "production".
std::string_view app_environment_name(AppEnvironment env);
// "Json", "Text".
std::string_view log_format_name(LogFormat format);

struct ServerConfig {
  AppEnvironment env = AppEnvironment::Development;
  domain::SocketAddress bind_addr;
  std::string app_url;
  std::string log_level;
  LogFormat log_format = LogFormat::Json;
  // Wiped when dropped; start-up drops it once the keys it feeds are loaded, so the key text
  // does not sit in memory for the life of the process. Makes the configuration move-only.
  std::optional<app::SecretBytes> master_key;
  std::optional<std::string> master_key_file;
  std::uint32_t key_version = 1;
  std::string database_url;
  std::string redis_url;
  std::string qdrant_url;
  std::uint8_t trusted_proxy_hops = 0;
  // Shared because the console session layer keeps its own copy.
  std::shared_ptr<const std::vector<domain::IpNetwork>> console_ip_allowlist;
  bool migrate_on_boot = true;
  std::optional<std::string> document_storage_path;
  std::optional<std::string> owner_email;
  std::string org_slug;
  std::uint64_t lock_wait_secs = 60;
  // How often the leftovers of deleted knowledge spaces and documents are retried.
  std::uint32_t knowledge_cleanup_interval_secs = 300;

  // Read after the settings above, in this order.
  // How long a query waits for a database connection (KESTRO_DATABASE_ACQUIRE_TIMEOUT_MS).
  std::chrono::milliseconds database_acquire_timeout{30'000};
  // How soon a pooled connection gives up on a silent database
  // (KESTRO_DATABASE_KEEPALIVE_IDLE_SECS, KESTRO_DATABASE_KEEPALIVE_INTERVAL_SECS,
  // KESTRO_DATABASE_KEEPALIVE_COUNT, KESTRO_DATABASE_TCP_USER_TIMEOUT_MS); the database URL's
  // own keywords win.
  infra::pg::TcpTimeouts database_tcp;
  // Pipelined Redis connections (KESTRO_REDIS_CONNECTIONS); none: one per I/O thread.
  std::optional<std::uint32_t> redis_connections;
  // How often a held chat claim is renewed (KESTRO_CHAT_CLAIM_RENEW_MS); none: the default.
  std::optional<std::chrono::milliseconds> chat_claim_renew_every;
  // Loopback webhook receivers (KESTRO_WEBHOOK_ALLOW_LOOPBACK); refused in production later,
  // once logging is up.
  bool webhook_allow_loopback = false;
  // KESTRO_CORS_ALLOWED_ORIGINS as set; the router validates it.
  std::optional<std::string> cors_allowed_origins;
  // KESTRO_I18N_BUNDLED_DIR and KESTRO_I18N_OVERRIDES_DIR as set; empty when unset.
  std::string i18n_bundled_dir;
  std::string i18n_overrides_dir;
  // Where the first owner's password is written (KESTRO_OWNER_PASSWORD_FILE).
  std::string owner_password_file;
  // NO_COLOR set and not empty: text logs without colours.
  bool no_color = false;
  // Writers of the batched bookings of served requests, each on a pooled connection
  // (KESTRO_BOOKING_WRITERS, 1 to 8).
  std::uint32_t booking_writers = 3;
};

// Looks a variable up by name: its value as set, or nullopt when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup process_env();

// Reads the variables in their fixed order and stops at the first invalid one; the error is the
// message that names it.
std::expected<ServerConfig, std::string> load_server_config(const EnvLookup& env);
inline std::expected<ServerConfig, std::string> load_server_config() {
  return load_server_config(process_env());
}

// The pieces, each reading one variable.
std::optional<std::string> env_optional(const EnvLookup& env, std::string_view name);
std::string trim_owned(std::string_view text);
std::expected<std::string, std::string> env_required(const EnvLookup& env, std::string_view name);
std::expected<bool, std::string> parse_env_bool(std::string_view raw);
std::expected<std::shared_ptr<const std::vector<domain::IpNetwork>>, std::string>
parse_console_ip_allowlist(const EnvLookup& env);
std::expected<std::optional<std::string>, std::string> parse_document_storage_path(
    const EnvLookup& env, AppEnvironment app_env);

// Plain decimal digits with an optional leading '+'; leading zeros allowed; nullopt on anything
// else or on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

inline constexpr std::string_view kOwnerPasswordFileVariable = "KESTRO_OWNER_PASSWORD_FILE";
// In the working directory.
inline constexpr std::string_view kDefaultOwnerPasswordFile = "kestro-owner-password";

// KESTRO_OWNER_PASSWORD_FILE trimmed, or the default when unset or blank.
std::string owner_password_file(const EnvLookup& env);

}  // namespace kestro::server
