#pragma once

// The process configuration, read once from the environment at start-up.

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

}  // namespace kestro::server
