/*
 * Reads the server configuration through an EnvLookup, so any lookup function can stand in for the
 * process environment; process_env reports unset and non-UTF-8 variables alike as nullopt.
 * load_server_config starts from ServerConfig's defaults, reads the variables in a fixed order and
 * returns the first error message. Some steps use earlier results: the log format and document
 * path checks both use KESTRO_ENV. Most values are trimmed with trim_owned; numbers go through
 * parse_unsigned, and parse_positive adds a zero check and an upper bound. The master key goes
 * into SecretBytes and its temporary string is wiped.
 */
#include "server/config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <utility>

#include <openssl/crypto.h>

#include "api/middleware/cors.hpp"
#include "common/utf8.hpp"
#include "logging/filter.hpp"
#include "server/webhook_setup.hpp"

namespace kestro::server {
namespace config_local {
namespace {

// Used when KESTRO_BIND_ADDR and KESTRO_APP_URL are unset; the URL also replaces a blank
// KESTRO_APP_URL.
constexpr std::string_view kDefaultBindAddr = "127.0.0.1:8080";
constexpr std::string_view kDefaultAppUrl = "http://127.0.0.1:8080";
// The logging facility's conventional filter variable, read when KESTRO_LOG_LEVEL is unset.
constexpr std::string_view kFallbackLogVariable = "SPDLOG_LEVEL";

// Casts through unsigned char because std::tolower is undefined for negative char values.
std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Blank counts as unset; otherwise the value as set.
std::optional<std::string> env_nonblank(const EnvLookup& env, std::string_view name) {
  // The result is the untrimmed text; trimming here only decides blankness, so callers trim again.
  auto raw = env_optional(env, name);
  if (!raw || trim_owned(*raw).empty()) return std::nullopt;
  return raw;
}

// As env_nonblank, for a secret: the value moves into wiped memory and the looked-up copy is
// overwritten.
std::optional<app::SecretBytes> env_secret(const EnvLookup& env, std::string_view name) {
  auto raw = env_optional(env, name);
  if (!raw) return std::nullopt;
  std::optional<app::SecretBytes> out;
  // Blank as trim_owned sees it, without making a copy that would need wiping too.
  const bool blank = std::all_of(raw->begin(), raw->end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  });
  // An empty value counts as blank too, since std::all_of is true on an empty range, so empty and
  // whitespace-only values both yield nullopt.
  if (!blank) out = app::SecretBytes::copy_of(*raw);
  // The looked-up copy is wiped whether or not it was kept; the empty check skips a call with
  // nothing to clear.
  if (!raw->empty()) OPENSSL_cleanse(raw->data(), raw->size());
  return out;
}

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

// The trimmed value as a whole number from 1 to `max`; blank is invalid, as for the other
// numbers. The errors quote the raw value.
std::expected<std::uint32_t, std::string> parse_positive(std::string_view name,
                                                         const std::string& raw,
                                                         std::uint32_t max) {
  // Trimmed first, so " 42 " is accepted; the zero and max checks come after the u32 parse so each
  // failure gets its own message, e.g. 300 against max 256 gives "…=300 excede el máximo permitido
  // (256)".
  auto v = parse_unsigned(trim_owned(raw), std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::unexpected(join(name, " debe ser un entero u32; recibí: ") + raw);
  if (*v == 0) return std::unexpected(join(name, " debe ser > 0"));
  if (*v > max) {
    return std::unexpected(join(name, "=") + std::to_string(*v) + " excede el máximo permitido (" +
                           std::to_string(max) + ")");
  }
  return static_cast<std::uint32_t>(*v);
}

// The largest values Linux takes for TCP_KEEPIDLE and TCP_KEEPINTVL, and for TCP_KEEPCNT;
// libpq reads tcp_user_timeout as an int. Past these every connection would fail to open.
constexpr std::uint32_t kMaxKeepaliveSecs = 32'767;
constexpr std::uint32_t kMaxKeepaliveCount = 127;
constexpr std::uint32_t kMaxTcpUserTimeoutMs = std::numeric_limits<std::int32_t>::max();

// More would only spread reply parsing thinner; Redis runs commands one at a time.
constexpr std::uint32_t kMaxRedisConnections = 256;

}  // namespace
}  // namespace config_local

std::string_view app_environment_name(AppEnvironment env) {
  switch (env) {
    case AppEnvironment::Development: return "development";
    case AppEnvironment::Test: return "test";
    case AppEnvironment::Production: return "production";
  }
  // Every enumerator returns above; only a value outside the enumeration reaches here, which
  // std::unreachable makes undefined behaviour.
  std::unreachable();
}

std::string_view log_format_name(LogFormat format) {
  switch (format) {
    case LogFormat::Json: return "Json";
    case LogFormat::Text: return "Text";
  }
  std::unreachable();
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // std::getenv needs a NUL-terminated name, so the view is copied into a std::string; each call
    // reads the environment afresh.
    const char* value = std::getenv(std::string(name).c_str());
    // Invalid UTF-8 looks exactly like an unset variable: defaults apply, and env_required reports
    // it as absent.
    if (value == nullptr || !common::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> env_optional(const EnvLookup& env, std::string_view name) {
  return env(name);
}

std::string owner_password_file(const EnvLookup& env) {
  // Calls the lookup directly; a set but blank value falls through to the default file name, as an
  // unset one does.
  if (auto value = env(kOwnerPasswordFileVariable)) {
    std::string trimmed = trim_owned(*value);
    if (!trimmed.empty()) return trimmed;
  }
  return std::string(kDefaultOwnerPasswordFile);
}

// Strips leading and trailing std::isspace characters, keeping inner ones: "  a b " gives "a b",
// all-whitespace gives empty.
std::string trim_owned(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

std::expected<std::string, std::string> env_required(const EnvLookup& env, std::string_view name) {
  auto raw = env_optional(env, name);
  // Absent and blank values get different messages; on success the trimmed value is returned.
  if (!raw) return std::unexpected(config_local::join(name, " requerida (no puede estar ausente)"));
  std::string value = trim_owned(*raw);
  if (value.empty())
    return std::unexpected(config_local::join(name, " requerida pero llegó vacía"));
  return value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // Only one leading '+' is dropped, so "+" alone becomes empty and fails, and "-1" or " 1" fail
  // on the digit check; callers trim first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying that value*10+digit stays within max: with max 255 and "256", value
    // 25 meets digit 6 and 25 > (255-6)/10 = 24 rejects it, while "255" passes. The digit > max
    // test keeps max - digit from wrapping when max is below 9.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<bool, std::string> parse_env_bool(std::string_view raw) {
  // Accepts the listed words in any letter case; anything else, blank included, is an error that
  // always names KESTRO_DATABASE_MIGRATE_ON_BOOT and quotes the trimmed, lower-cased value.
  const std::string value = config_local::lower_ascii(trim_owned(raw));
  if (value == "1" || value == "true" || value == "yes" || value == "on") return true;
  if (value == "0" || value == "false" || value == "no" || value == "off") return false;
  return std::unexpected("KESTRO_DATABASE_MIGRATE_ON_BOOT inválido: " + value +
                         "; valores permitidos: true|false");
}

std::expected<std::shared_ptr<const std::vector<domain::IpNetwork>>, std::string>
parse_console_ip_allowlist(const EnvLookup& env) {
  constexpr std::string_view kName = "KESTRO_CONSOLE_IP_ALLOWLIST";
  auto raw = env_optional(env, kName);
  // Unset or blank means no allowlist and yields a null pointer rather than an empty list.
  if (!raw) return nullptr;
  const std::string value = trim_owned(*raw);
  if (value.empty()) return nullptr;
  auto nets = std::make_shared<std::vector<domain::IpNetwork>>();
  std::size_t pos = 0;
  while (true) {
    // Each pass takes the text up to the next comma, or to the end for the last segment, then
    // trims it.
    std::size_t comma = value.find(',', pos);
    const std::string segment =
        trim_owned(std::string_view(value).substr(pos, comma == std::string::npos ? std::string::npos
                                                                                 : comma - pos));
    // A doubled, leading or trailing comma leaves an empty segment, which fails the whole value
    // instead of being skipped.
    if (segment.empty()) {
      return std::unexpected(
          config_local::join(kName, " contiene un segmento vacío (¿coma duplicada?); valor: ") +
          value);
    }
    auto net = domain::IpNetwork::parse(segment);
    if (!net) return std::unexpected(config_local::join(kName, ": CIDR inválido: ") + segment);
    nets->push_back(*net);
    if (comma == std::string::npos) break;
    // Resumes just past the comma; the loop ends only after a segment with no comma after it.
    pos = comma + 1;
  }
  return nets;
}

std::expected<std::optional<std::string>, std::string> parse_document_storage_path(
    const EnvLookup& env, AppEnvironment app_env) {
  constexpr std::string_view kName = "KESTRO_DOCUMENT_STORAGE_PATH";
  auto raw = env_optional(env, kName);
  const std::string value = raw ? trim_owned(*raw) : std::string();
  // Unset and blank are handled alike: an error in production, nullopt in the other environments.
  if (value.empty()) {
    if (app_env == AppEnvironment::Production) {
      return std::unexpected(
          config_local::join(kName, " requerida en production para RAG documental"));
    }
    return std::nullopt;
  }
  // Only the leading '/' is checked; the path is neither normalised nor opened here.
  if (value.front() != '/')
    return std::unexpected(config_local::join(kName, " debe ser una ruta absoluta"));
  return value;
}

std::expected<ServerConfig, std::string> load_server_config(const EnvLookup& env) {
  // Fields not set below keep ServerConfig's defaults; the steps run in order and the first
  // failure returns its message with nothing after it read.
  ServerConfig cfg;

  // 1
  if (auto raw = env_optional(env, "KESTRO_ENV")) {
    const std::string value = config_local::lower_ascii(trim_owned(*raw));
    if (value == "development" || value == "dev") {
      cfg.env = AppEnvironment::Development;
    } else if (value == "test") {
      cfg.env = AppEnvironment::Test;
    } else if (value == "production" || value == "prod") {
      cfg.env = AppEnvironment::Production;
    } else {
      // A set but blank KESTRO_ENV also lands here, since the empty string matches no name; only
      // an unset variable keeps Development.
      return std::unexpected("KESTRO_ENV inválido: " + value +
                             "; valores permitidos: development|test|production");
    }
  }

  // 2: taken unchanged, so a stray space is an error rather than silently trimmed.
  {
    // The default applies only when the variable is unset; a set value, even blank, goes to
    // SocketAddress::parse as it is.
    const std::string raw =
        env_optional(env, "KESTRO_BIND_ADDR").value_or(std::string(config_local::kDefaultBindAddr));
    auto addr = domain::SocketAddress::parse(raw);
    if (!addr) return std::unexpected("KESTRO_BIND_ADDR debe ser una dirección socket válida: " + raw);
    cfg.bind_addr = *addr;
  }

  // 3
  if (auto raw = config_local::env_nonblank(env, "KESTRO_APP_URL")) {
    // env_nonblank hands back the untrimmed text, so the URL is trimmed here.
    cfg.app_url = trim_owned(*raw);
  } else {
    cfg.app_url = config_local::kDefaultAppUrl;
  }

  // 4
  {
    auto raw = env_optional(env, "KESTRO_LOG_LEVEL");
    // The fallback is read only when KESTRO_LOG_LEVEL is unset, not blank; the level is stored
    // untrimmed, and the error names KESTRO_LOG_LEVEL even for a fallback value.
    if (!raw) raw = env_optional(env, config_local::kFallbackLogVariable);
    cfg.log_level = raw.value_or("info");
    if (!logging::Filter::parse(cfg.log_level)) {
      return std::unexpected("KESTRO_LOG_LEVEL inválido: " + cfg.log_level);
    }
  }

  // 5, 5a
  if (auto raw = env_optional(env, "KESTRO_LOG_FORMAT")) {
    const std::string value = config_local::lower_ascii(trim_owned(*raw));
    if (value == "json") {
      cfg.log_format = LogFormat::Json;
    } else if (value == "text") {
      cfg.log_format = LogFormat::Text;
    } else {
      return std::unexpected("KESTRO_LOG_FORMAT inválido: " + value +
                             "; valores permitidos: json|text");
    }
  }
  // Needs cfg.env from step 1; with the format unset, the Json default never trips this.
  if (cfg.log_format == LogFormat::Text && cfg.env != AppEnvironment::Development) {
    return std::unexpected(
        "KESTRO_LOG_FORMAT=text está permitido sólo en KESTRO_ENV=development; entorno actual: " +
        std::string(app_environment_name(cfg.env)));
  }

  // 6, 7, 7a
  cfg.master_key = config_local::env_secret(env, "KESTRO_MASTER_KEY");
  // Blank counts as unset for both; either one satisfies production, and nothing here prefers one
  // when both are set.
  cfg.master_key_file = config_local::env_nonblank(env, "KESTRO_MASTER_KEY_FILE");
  if (cfg.env == AppEnvironment::Production && !cfg.master_key && !cfg.master_key_file) {
    return std::unexpected(
        "en KESTRO_ENV=production se requiere KESTRO_MASTER_KEY_FILE (preferido) o "
        "KESTRO_MASTER_KEY");
  }

  // 8
  if (auto raw = env_optional(env, "KESTRO_KEY_VERSION")) {
    // Zero is accepted here; only non-digits, blank and values past u32 fail.
    auto v = parse_unsigned(trim_owned(*raw), std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::unexpected("KESTRO_KEY_VERSION debe ser un entero u32; recibí: " + *raw);
    cfg.key_version = static_cast<std::uint32_t>(*v);
  }

  // 9 to 11
  for (auto [name, field] : {std::pair{"KESTRO_DATABASE_URL", &cfg.database_url},
                             std::pair{"KESTRO_REDIS_URL", &cfg.redis_url},
                             std::pair{"KESTRO_QDRANT_URL", &cfg.qdrant_url}}) {
    // The URLs are checked in the listed order and come back trimmed; the first absent or blank
    // one stops start-up.
    auto value = env_required(env, name);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }

  // 12
  if (auto raw = env_optional(env, "KESTRO_TRUSTED_PROXY_HOPS")) {
    // Parsed against the u8 limit, then capped at 32: "40" gets the maximum message and "300" the
    // u8 one.
    auto v = parse_unsigned(trim_owned(*raw), std::numeric_limits<std::uint8_t>::max());
    if (!v) {
      return std::unexpected("KESTRO_TRUSTED_PROXY_HOPS debe ser un entero u8; recibí: " + *raw);
    }
    if (*v > 32) {
      return std::unexpected("KESTRO_TRUSTED_PROXY_HOPS=" + std::to_string(*v) +
                             " excede el máximo permitido (32)");
    }
    cfg.trusted_proxy_hops = static_cast<std::uint8_t>(*v);
  }

  // 13
  {
    auto nets = parse_console_ip_allowlist(env);
    if (!nets) return std::unexpected(nets.error());
    cfg.console_ip_allowlist = std::move(*nets);
  }

  // 14
  if (auto raw = env_optional(env, "KESTRO_DATABASE_MIGRATE_ON_BOOT")) {
    auto v = parse_env_bool(*raw);
    if (!v) return std::unexpected(v.error());
    cfg.migrate_on_boot = *v;
  }

  // 15
  {
    // Depends on cfg.env from step 1, which decides whether a missing path is an error.
    auto path = parse_document_storage_path(env, cfg.env);
    if (!path) return std::unexpected(path.error());
    cfg.document_storage_path = std::move(*path);
  }

  // 16, 17: a blank value stays set, as empty text; the bootstrap validates it.
  if (auto raw = env_optional(env, "KESTRO_OWNER_EMAIL")) cfg.owner_email = trim_owned(*raw);
  if (auto raw = env_optional(env, "KESTRO_ORG_SLUG")) {
    cfg.org_slug = trim_owned(*raw);
  } else {
    cfg.org_slug = "kestro";
  }

  // 18
  if (auto raw = env_optional(env, "KESTRO_DATABASE_MIGRATE_LOCK_WAIT_SECS")) {
    auto v = parse_unsigned(trim_owned(*raw), std::numeric_limits<std::uint64_t>::max());
    if (!v) {
      return std::unexpected(
          "KESTRO_DATABASE_MIGRATE_LOCK_WAIT_SECS debe ser un entero u64; recibí: " + *raw);
    }
    if (*v == 0) {
      return std::unexpected("KESTRO_DATABASE_MIGRATE_LOCK_WAIT_SECS debe ser > 0");
    }
    cfg.lock_wait_secs = *v;
  }

  // 19
  if (auto raw = env_optional(env, "KESTRO_KNOWLEDGE_CLEANUP_INTERVAL_SECS")) {
    auto v = parse_unsigned(trim_owned(*raw), std::numeric_limits<std::uint32_t>::max());
    if (!v) {
      return std::unexpected(
          "KESTRO_KNOWLEDGE_CLEANUP_INTERVAL_SECS debe ser un entero u32; recibí: " + *raw);
    }
    if (*v == 0) return std::unexpected("KESTRO_KNOWLEDGE_CLEANUP_INTERVAL_SECS debe ser > 0");
    cfg.knowledge_cleanup_interval_secs = static_cast<std::uint32_t>(*v);
  }

  // Settings the steps after logging use; each read here, so a malformed one stops start-up
  // with its name instead of being passed over.
  if (auto raw = env_optional(env, "KESTRO_DATABASE_ACQUIRE_TIMEOUT_MS")) {
    // Capped only by u32, so the longest wait is 4,294,967,295 ms, about 49.7 days.
    auto ms = config_local::parse_positive("KESTRO_DATABASE_ACQUIRE_TIMEOUT_MS", *raw,
                                           std::numeric_limits<std::uint32_t>::max());
    if (!ms) return std::unexpected(ms.error());
    cfg.database_acquire_timeout = std::chrono::milliseconds(*ms);
  }
  if (auto raw = env_optional(env, "KESTRO_DATABASE_KEEPALIVE_IDLE_SECS")) {
    auto secs = config_local::parse_positive("KESTRO_DATABASE_KEEPALIVE_IDLE_SECS", *raw,
                                             config_local::kMaxKeepaliveSecs);
    if (!secs) return std::unexpected(secs.error());
    cfg.database_tcp.keepalive_idle = std::chrono::seconds(*secs);
  }
  if (auto raw = env_optional(env, "KESTRO_DATABASE_KEEPALIVE_INTERVAL_SECS")) {
    auto secs = config_local::parse_positive("KESTRO_DATABASE_KEEPALIVE_INTERVAL_SECS", *raw,
                                             config_local::kMaxKeepaliveSecs);
    if (!secs) return std::unexpected(secs.error());
    cfg.database_tcp.keepalive_interval = std::chrono::seconds(*secs);
  }
  if (auto raw = env_optional(env, "KESTRO_DATABASE_KEEPALIVE_COUNT")) {
    auto n = config_local::parse_positive("KESTRO_DATABASE_KEEPALIVE_COUNT", *raw,
                                          config_local::kMaxKeepaliveCount);
    if (!n) return std::unexpected(n.error());
    cfg.database_tcp.keepalive_count = *n;
  }
  if (auto raw = env_optional(env, "KESTRO_DATABASE_TCP_USER_TIMEOUT_MS")) {
    auto ms = config_local::parse_positive("KESTRO_DATABASE_TCP_USER_TIMEOUT_MS", *raw,
                                           config_local::kMaxTcpUserTimeoutMs);
    if (!ms) return std::unexpected(ms.error());
    cfg.database_tcp.user_timeout = std::chrono::milliseconds(*ms);
  }
  if (auto raw = env_optional(env, "KESTRO_REDIS_CONNECTIONS")) {
    auto n = config_local::parse_positive("KESTRO_REDIS_CONNECTIONS", *raw,
                                          config_local::kMaxRedisConnections);
    if (!n) return std::unexpected(n.error());
    // Unset leaves nullopt rather than a number; 1 to 256 otherwise.
    cfg.redis_connections = *n;
  }
  if (auto raw = env_optional(env, "KESTRO_CHAT_CLAIM_RENEW_MS")) {
    auto ms = config_local::parse_positive("KESTRO_CHAT_CLAIM_RENEW_MS", *raw,
                                           std::numeric_limits<std::uint32_t>::max());
    if (!ms) return std::unexpected(ms.error());
    cfg.chat_claim_renew_every = std::chrono::milliseconds(*ms);
  }
  if (auto raw = env_optional(env, kWebhookAllowLoopbackVariable)) {
    auto allow = parse_webhook_allow_loopback(*raw);
    if (!allow) return std::unexpected(allow.error());
    cfg.webhook_allow_loopback = *allow;
  }
  // Kept untrimmed and unvalidated here, as are the two directory settings below.
  cfg.cors_allowed_origins = env_optional(env, api::kCorsOriginsVariable);
  cfg.i18n_bundled_dir = env_optional(env, "KESTRO_I18N_BUNDLED_DIR").value_or("");
  cfg.i18n_overrides_dir = env_optional(env, "KESTRO_I18N_OVERRIDES_DIR").value_or("");
  // Reads KESTRO_OWNER_PASSWORD_FILE again through its own helper, trimmed, with the default for
  // unset or blank.
  cfg.owner_password_file = owner_password_file(env);
  {
    // Unset, empty, or not valid UTF-8 (which env_optional reports as unset): colours stay on.
    auto raw = env_optional(env, "NO_COLOR");
    // Any non-empty value turns colours off, even "0" or a single space, since only emptiness is
    // checked.
    cfg.no_color = raw && !raw->empty();
  }

  // Past a handful the writers only take connections from the requests' reads.
  if (auto raw = env_optional(env, "KESTRO_BOOKING_WRITERS")) {
    auto v = parse_unsigned(trim_owned(*raw), std::numeric_limits<std::uint32_t>::max());
    // One check covers non-numbers, 0 and anything past 8, so "0" and "9" both get the same 1-to-8
    // message.
    if (!v || *v == 0 || *v > 8) {
      return std::unexpected("KESTRO_BOOKING_WRITERS debe ser un entero entre 1 y 8; recibí: " +
                             *raw);
    }
    cfg.booking_writers = static_cast<std::uint32_t>(*v);
  }

  return cfg;
}

}  // namespace kestro::server
