/*
 * Checks load_server_config against environments built as maps and served through an EnvLookup, so
 * no process variable is read. Every case starts from base_env's three required URLs. Accepted
 * rows merge extra variables onto that base and check one field of the loaded ServerConfig.
 * Rejected rows supply a whole environment and compare the exact error string, which is the
 * message of the first invalid variable in read order. Both parametrized suites name their tests
 * after the rows, and a separate test pins parse_unsigned's inclusive bound.
 */
#include "server/config.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::server {
namespace config_test {
namespace {

using Env = std::map<std::string, std::string>;

// The inline key lives in memory that is wiped when start-up drops it, and no copy of the
// configuration can carry it elsewhere.
static_assert(std::is_same_v<decltype(ServerConfig::master_key), std::optional<app::SecretBytes>>);
// A copy would duplicate the key bytes, so the build fails if ServerConfig becomes
// copy-constructible.
static_assert(!std::is_copy_constructible_v<ServerConfig>);

// The map is captured by value, so the lookup stays valid after a temporary such as base_env() is
// gone. A missing key gives nullopt, while a present empty value gives an empty string; several
// rows depend on that difference, for example NO_COLOR set to "".
EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The three variables without a default; every case starts from these.
Env base_env() {
  // Removing one of these gives the absent-variable message, while a blank value gives the
  // separate empty-value message, as DatabaseUrlUnset and DatabaseUrlBlank show.
  return {{"KESTRO_DATABASE_URL", "postgres://db"},
          {"KESTRO_REDIS_URL", "redis://r"},
          {"KESTRO_QDRANT_URL", "http://q:6334"}};
}

// Entries in extra overwrite the same key, so a row can replace one of the base URLs, as
// UrlsTrimmed does.
Env with(Env env, const Env& extra) {
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// Erasing a name that is not there leaves the map unchanged, so calls can be nested to drop
// several URLs.
Env without(Env env, const std::string& name) {
  env.erase(name);
  return env;
}

TEST(LoadServerConfig, OnlyRequiredUrlsGiveTheDefaults) {
  auto cfg = load_server_config(lookup(base_env()));
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  // Development is the default environment, which is why these defaults load without a master key
  // or a document path.
  EXPECT_EQ(cfg->env, AppEnvironment::Development);
  // Loopback port 8080 by default, and the app URL defaults to the same address.
  EXPECT_EQ(cfg->bind_addr.to_string(), "127.0.0.1:8080");
  EXPECT_EQ(cfg->app_url, "http://127.0.0.1:8080");
  EXPECT_EQ(cfg->log_level, "info");
  // JSON logs at level info by default; text format is accepted only in development.
  EXPECT_EQ(cfg->log_format, LogFormat::Json);
  // Neither an inline key nor a key file is needed outside production.
  EXPECT_FALSE(cfg->master_key);
  EXPECT_FALSE(cfg->master_key_file);
  EXPECT_EQ(cfg->key_version, 1u);
  EXPECT_EQ(cfg->database_url, "postgres://db");
  EXPECT_EQ(cfg->redis_url, "redis://r");
  EXPECT_EQ(cfg->qdrant_url, "http://q:6334");
  EXPECT_EQ(cfg->trusted_proxy_hops, 0);
  // The allowlist is a null pointer when unset, not an empty list; a blank value also leaves it
  // null.
  EXPECT_EQ(cfg->console_ip_allowlist, nullptr);
  EXPECT_TRUE(cfg->migrate_on_boot);
  // The document path is optional here and becomes required only in production.
  EXPECT_FALSE(cfg->document_storage_path);
  // No owner e-mail by default, which makes the first-owner bootstrap only warn and touch no
  // database.
  EXPECT_FALSE(cfg->owner_email);
  EXPECT_EQ(cfg->org_slug, "kestro");
  // Lock wait 60 s, knowledge cleanup every 300 s and a 30 s acquire timeout when their variables
  // are absent.
  EXPECT_EQ(cfg->lock_wait_secs, 60u);
  EXPECT_EQ(cfg->knowledge_cleanup_interval_secs, 300u);
  EXPECT_EQ(cfg->database_acquire_timeout, std::chrono::seconds(30));
  // TCP defaults: idle 10 s before keepalive probes, probes every 5 s, 3 probes, and a 30 s user
  // timeout.
  EXPECT_EQ(cfg->database_tcp.keepalive_idle, std::chrono::seconds(10));
  EXPECT_EQ(cfg->database_tcp.keepalive_interval, std::chrono::seconds(5));
  EXPECT_EQ(cfg->database_tcp.keepalive_count, 3u);
  EXPECT_EQ(cfg->database_tcp.user_timeout, std::chrono::seconds(30));
  // These stay empty optionals, and the i18n directories empty strings, when their variables are
  // absent.
  EXPECT_FALSE(cfg->redis_connections);
  EXPECT_FALSE(cfg->chat_claim_renew_every);
  EXPECT_FALSE(cfg->webhook_allow_loopback);
  EXPECT_FALSE(cfg->cors_allowed_origins);
  EXPECT_EQ(cfg->i18n_bundled_dir, "");
  EXPECT_EQ(cfg->i18n_overrides_dir, "");
  // The same default file name that owner_password_file returns in the bootstrap tests.
  EXPECT_EQ(cfg->owner_password_file, "kestro-owner-password");
  // NO_COLOR counts only when it is non-empty, as the NoColorEmptyKeepsColours row shows.
  EXPECT_FALSE(cfg->no_color);
}

// Accepted values: each row sets variables and checks one field of the result.
struct Accepted {
  std::string name;
  Env env;
  // Runs against the loaded config; EXPECT failures inside the lambda are reported under the row's
  // test name.
  std::function<void(const ServerConfig&)> check;
};

// The test merges each env here onto base_env, so a row lists only what it changes. Production
// rows also set a key and a document path, which production requires. Word values are trimmed and
// matched without regard to case, so "  PROD " loads as production. An empty env, as in
// BookingWritersDefault, checks a default: 3 booking writers.
const std::vector<Accepted> kAccepted = {
    {"EnvProdTrimmedAnyCase", {{"KESTRO_ENV", "  PROD "}, {"KESTRO_MASTER_KEY", "k"},
                               {"KESTRO_DOCUMENT_STORAGE_PATH", "/d"}},
     [](const ServerConfig& c) { EXPECT_EQ(c.env, AppEnvironment::Production); }},
    {"EnvDev", {{"KESTRO_ENV", "dev"}},
     [](const ServerConfig& c) { EXPECT_EQ(c.env, AppEnvironment::Development); }},
    {"EnvTest", {{"KESTRO_ENV", "Test"}},
     [](const ServerConfig& c) { EXPECT_EQ(c.env, AppEnvironment::Test); }},
    {"BindIpv6Wildcard", {{"KESTRO_BIND_ADDR", "[::]:9000"}},
     [](const ServerConfig& c) {
       // IPv6 addresses need brackets; the same address without them is rejected in kRejected.
       EXPECT_TRUE(c.bind_addr.ip.is_v6);
       EXPECT_EQ(c.bind_addr.to_string(), "[::]:9000");
     }},
    {"BindPortZero", {{"KESTRO_BIND_ADDR", "0.0.0.0:0"}},
     [](const ServerConfig& c) { EXPECT_EQ(c.bind_addr.port, 0); }},
    {"AppUrlTrimmed", {{"KESTRO_APP_URL", " https://x.example "}},
     [](const ServerConfig& c) { EXPECT_EQ(c.app_url, "https://x.example"); }},
    {"AppUrlBlankIsDefault", {{"KESTRO_APP_URL", "   "}},
     [](const ServerConfig& c) { EXPECT_EQ(c.app_url, "http://127.0.0.1:8080"); }},
    {"LogLevelFromFallbackVariable", {{"SPDLOG_LEVEL", "kestro_server=debug,info"}},
     [](const ServerConfig& c) { EXPECT_EQ(c.log_level, "kestro_server=debug,info"); }},
    {"LogLevelWinsOverFallback", {{"KESTRO_LOG_LEVEL", "warn"}, {"SPDLOG_LEVEL", "trace"}},
     [](const ServerConfig& c) { EXPECT_EQ(c.log_level, "warn"); }},
    {"LogFormatTextInDevelopment", {{"KESTRO_LOG_FORMAT", " TEXT "}},
     [](const ServerConfig& c) { EXPECT_EQ(c.log_format, LogFormat::Text); }},
    {"MasterKeyKeptUnchanged", {{"KESTRO_MASTER_KEY", " abc "}},
     [](const ServerConfig& c) {
       // The inline key is not trimmed: " abc " keeps its spaces, yet the next row shows that an
       // all-blank value is treated as unset.
       ASSERT_TRUE(c.master_key);
       EXPECT_EQ(c.master_key->view(), " abc ");
     }},
    {"MasterKeyBlankIsUnset", {{"KESTRO_MASTER_KEY", "  "}},
     [](const ServerConfig& c) { EXPECT_FALSE(c.master_key); }},
    {"MasterKeyFile", {{"KESTRO_MASTER_KEY_FILE", "/run/k"}},
     [](const ServerConfig& c) { EXPECT_EQ(c.master_key_file, "/run/k"); }},
    {"KeyVersionPlus", {{"KESTRO_KEY_VERSION", "+7"}},
     [](const ServerConfig& c) { EXPECT_EQ(c.key_version, 7u); }},
    {"KeyVersionLeadingZeros", {{"KESTRO_KEY_VERSION", " 007 "}},
     [](const ServerConfig& c) { EXPECT_EQ(c.key_version, 7u); }},
    {"KeyVersionZero", {{"KESTRO_KEY_VERSION", "0"}},
     [](const ServerConfig& c) { EXPECT_EQ(c.key_version, 0u); }},
    {"KeyVersionMax", {{"KESTRO_KEY_VERSION", "4294967295"}},
     [](const ServerConfig& c) { EXPECT_EQ(c.key_version, 4294967295u); }},
    {"UrlsTrimmed", {{"KESTRO_DATABASE_URL", " postgres://x "}},
     [](const ServerConfig& c) { EXPECT_EQ(c.database_url, "postgres://x"); }},
    {"ProxyHops32", {{"KESTRO_TRUSTED_PROXY_HOPS", "32"}},
     [](const ServerConfig& c) { EXPECT_EQ(c.trusted_proxy_hops, 32); }},
    {"AllowlistTwoNetworks", {{"KESTRO_CONSOLE_IP_ALLOWLIST", "10.0.0.0/8, 2001:db8::/32"}},
     [](const ServerConfig& c) {
       // The value is split on commas and each segment trimmed. IPv4 and IPv6 networks may be
       // mixed, and they are kept in input order.
       ASSERT_NE(c.console_ip_allowlist, nullptr);
       ASSERT_EQ(c.console_ip_allowlist->size(), 2u);
       EXPECT_EQ((*c.console_ip_allowlist)[0].to_string(), "10.0.0.0/8");
       EXPECT_EQ((*c.console_ip_allowlist)[1].to_string(), "2001:db8::/32");
     }},
    {"AllowlistDuplicatesKept", {{"KESTRO_CONSOLE_IP_ALLOWLIST", "1.2.3.4/32,1.2.3.4/32"}},
     [](const ServerConfig& c) { EXPECT_EQ(c.console_ip_allowlist->size(), 2u); }},
    {"AllowlistBlankIsUnset", {{"KESTRO_CONSOLE_IP_ALLOWLIST", "  "}},
     [](const ServerConfig& c) { EXPECT_EQ(c.console_ip_allowlist, nullptr); }},
    {"MigrateYes", {{"KESTRO_DATABASE_MIGRATE_ON_BOOT", "Yes"}},
     [](const ServerConfig& c) { EXPECT_TRUE(c.migrate_on_boot); }},
    {"MigrateOff", {{"KESTRO_DATABASE_MIGRATE_ON_BOOT", "OFF"}},
     [](const ServerConfig& c) { EXPECT_FALSE(c.migrate_on_boot); }},
    {"MigrateZero", {{"KESTRO_DATABASE_MIGRATE_ON_BOOT", " 0 "}},
     [](const ServerConfig& c) { EXPECT_FALSE(c.migrate_on_boot); }},
    {"DocumentPathTrimmed", {{"KESTRO_DOCUMENT_STORAGE_PATH", " /var/docs "}},
     [](const ServerConfig& c) { EXPECT_EQ(c.document_storage_path, "/var/docs"); }},
    {"OwnerEmailBlankStaysSet", {{"KESTRO_OWNER_EMAIL", "  "}},
     [](const ServerConfig& c) { EXPECT_EQ(c.owner_email, ""); }},
    {"OwnerEmailTrimmed", {{"KESTRO_OWNER_EMAIL", " a@b.c "}},
     [](const ServerConfig& c) { EXPECT_EQ(c.owner_email, "a@b.c"); }},
    {"OrgSlugBlankStaysSetEmpty", {{"KESTRO_ORG_SLUG", " "}},
     [](const ServerConfig& c) { EXPECT_EQ(c.org_slug, ""); }},
    {"LockWaitPlusOne", {{"KESTRO_DATABASE_MIGRATE_LOCK_WAIT_SECS", "+1"}},
     [](const ServerConfig& c) { EXPECT_EQ(c.lock_wait_secs, 1u); }},
    {"LockWaitU64Max", {{"KESTRO_DATABASE_MIGRATE_LOCK_WAIT_SECS", "18446744073709551615"}},
     [](const ServerConfig& c) { EXPECT_EQ(c.lock_wait_secs, 18446744073709551615ull); }},
    {"KnowledgeCleanupIntervalTrimmed", {{"KESTRO_KNOWLEDGE_CLEANUP_INTERVAL_SECS", " 1 "}},
     [](const ServerConfig& c) { EXPECT_EQ(c.knowledge_cleanup_interval_secs, 1u); }},
    {"AcquireTimeoutTrimmed", {{"KESTRO_DATABASE_ACQUIRE_TIMEOUT_MS", " 1000 "}},
     [](const ServerConfig& c) {
       // The variable is in milliseconds, so 1000 becomes a one-second timeout.
       EXPECT_EQ(c.database_acquire_timeout, std::chrono::milliseconds(1000));
     }},
    // Each at its largest, and each read into its own field.
    {"TcpTimeoutsAtTheirMaxima",
     {{"KESTRO_DATABASE_KEEPALIVE_IDLE_SECS", "32767"},
      {"KESTRO_DATABASE_KEEPALIVE_INTERVAL_SECS", " 32767 "},
      {"KESTRO_DATABASE_KEEPALIVE_COUNT", "+127"},
      {"KESTRO_DATABASE_TCP_USER_TIMEOUT_MS", "2147483647"}},
     [](const ServerConfig& c) {
       // The largest values accepted. One more is rejected with the maximum in the message: 32768
       // seconds, 128 probes or 2147483648 ms.
       EXPECT_EQ(c.database_tcp.keepalive_idle, std::chrono::seconds(32767));
       EXPECT_EQ(c.database_tcp.keepalive_interval, std::chrono::seconds(32767));
       EXPECT_EQ(c.database_tcp.keepalive_count, 127u);
       EXPECT_EQ(c.database_tcp.user_timeout, std::chrono::milliseconds(2147483647));
     }},
    {"TcpTimeoutsEachApart",
     {{"KESTRO_DATABASE_KEEPALIVE_IDLE_SECS", "1"},
      {"KESTRO_DATABASE_KEEPALIVE_INTERVAL_SECS", "2"},
      {"KESTRO_DATABASE_KEEPALIVE_COUNT", "4"},
      {"KESTRO_DATABASE_TCP_USER_TIMEOUT_MS", "1500"}},
     [](const ServerConfig& c) {
       // Four different values, so reading one variable into another field would show up here.
       EXPECT_EQ(c.database_tcp.keepalive_idle, std::chrono::seconds(1));
       EXPECT_EQ(c.database_tcp.keepalive_interval, std::chrono::seconds(2));
       EXPECT_EQ(c.database_tcp.keepalive_count, 4u);
       EXPECT_EQ(c.database_tcp.user_timeout, std::chrono::milliseconds(1500));
     }},
    {"UserTimeoutAloneKeepsTheKeepaliveDefaults",
     {{"KESTRO_DATABASE_TCP_USER_TIMEOUT_MS", "5000"}},
     [](const ServerConfig& c) {
       // Only the user timeout changes; the three keepalive fields keep 10, 5 and 3.
       EXPECT_EQ(c.database_tcp.keepalive_idle, std::chrono::seconds(10));
       EXPECT_EQ(c.database_tcp.keepalive_interval, std::chrono::seconds(5));
       EXPECT_EQ(c.database_tcp.keepalive_count, 3u);
       EXPECT_EQ(c.database_tcp.user_timeout, std::chrono::milliseconds(5000));
     }},
    {"RedisConnectionsMax", {{"KESTRO_REDIS_CONNECTIONS", "256"}},
     [](const ServerConfig& c) { EXPECT_EQ(c.redis_connections, 256u); }},
    {"ClaimRenew", {{"KESTRO_CHAT_CLAIM_RENEW_MS", "+50"}},
     [](const ServerConfig& c) {
       // A leading '+' is accepted in numbers, as for the key version and the lock wait.
       EXPECT_EQ(c.chat_claim_renew_every, std::chrono::milliseconds(50));
     }},
    {"WebhookLoopbackYes", {{"KESTRO_WEBHOOK_ALLOW_LOOPBACK", " YES "}},
     [](const ServerConfig& c) { EXPECT_TRUE(c.webhook_allow_loopback); }},
    // Refused in production only after logging is up, with the production checks.
    {"WebhookLoopbackInProductionPassesTheLoader",
     {{"KESTRO_ENV", "production"}, {"KESTRO_MASTER_KEY", "k"},
      {"KESTRO_DOCUMENT_STORAGE_PATH", "/d"}, {"KESTRO_WEBHOOK_ALLOW_LOOPBACK", "true"}},
     [](const ServerConfig& c) { EXPECT_TRUE(c.webhook_allow_loopback); }},
    {"CorsTakenAsSet", {{"KESTRO_CORS_ALLOWED_ORIGINS", " https://a.example "}},
     [](const ServerConfig& c) { EXPECT_EQ(c.cors_allowed_origins, " https://a.example "); }},
    {"I18nDirsTakenAsSet",
     {{"KESTRO_I18N_BUNDLED_DIR", "/b"}, {"KESTRO_I18N_OVERRIDES_DIR", "o "}},
     [](const ServerConfig& c) {
       // The i18n directories are taken as given: the trailing space in "o " survives, unlike the
       // trimmed paths above.
       EXPECT_EQ(c.i18n_bundled_dir, "/b");
       EXPECT_EQ(c.i18n_overrides_dir, "o ");
     }},
    {"OwnerPasswordFileTrimmed", {{"KESTRO_OWNER_PASSWORD_FILE", " /run/pw "}},
     [](const ServerConfig& c) { EXPECT_EQ(c.owner_password_file, "/run/pw"); }},
    {"OwnerPasswordFileBlankIsDefault", {{"KESTRO_OWNER_PASSWORD_FILE", " "}},
     [](const ServerConfig& c) { EXPECT_EQ(c.owner_password_file, "kestro-owner-password"); }},
    {"NoColorSet", {{"NO_COLOR", "1"}}, [](const ServerConfig& c) { EXPECT_TRUE(c.no_color); }},
    {"NoColorEmptyKeepsColours", {{"NO_COLOR", ""}},
     [](const ServerConfig& c) { EXPECT_FALSE(c.no_color); }},
    {"BookingWritersDefault", {},
     [](const ServerConfig& c) { EXPECT_EQ(c.booking_writers, 3u); }},
    {"BookingWritersOneToEight", {{"KESTRO_BOOKING_WRITERS", " 8 "}},
     [](const ServerConfig& c) { EXPECT_EQ(c.booking_writers, 8u); }},
};

// Each kAccepted row becomes one instance of the Value test.
class ConfigAccepts : public testing::TestWithParam<Accepted> {};
TEST_P(ConfigAccepts, Value) {
  const Accepted& c = GetParam();
  // The row's variables are merged over the three required URLs before loading.
  auto cfg = load_server_config(lookup(with(base_env(), c.env)));
  // On failure the loader's error string is printed.
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  c.check(*cfg);
}
// Row names become test names, so they must be unique and use only letters, digits and
// underscores, as gtest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(All, ConfigAccepts, testing::ValuesIn(kAccepted),
                         [](const auto& info) { return info.param.name; });

// Rejections: the exact message of the first invalid variable.
struct Rejected {
  std::string name;
  Env env;
  // Compared in full, so any change to the wording, trimming or quoting of the echoed value breaks
  // the row.
  std::string message;
};

// Unlike kAccepted, each env is complete, so rows build it with with() or without() themselves.
// What the message echoes depends on the check. KESTRO_ENV and KESTRO_LOG_FORMAT echo the trimmed,
// lower-cased input; the webhook flag trims but keeps case ("Maybe"). Integer parse errors echo
// the raw input (" 1 2 "), and bound errors echo the parsed number, so "033" is reported as 33.
// The bind address is not trimmed, so a leading space is rejected.
const std::vector<Rejected> kRejected = {
    {"EnvUnknown", with(base_env(), {{"KESTRO_ENV", "Staging"}}),
     "KESTRO_ENV inválido: staging; valores permitidos: development|test|production"},
    {"EnvBlank", with(base_env(), {{"KESTRO_ENV", "  "}}),
     "KESTRO_ENV inválido: ; valores permitidos: development|test|production"},
    {"BindLeadingSpace", with(base_env(), {{"KESTRO_BIND_ADDR", " 127.0.0.1:80"}}),
     "KESTRO_BIND_ADDR debe ser una dirección socket válida:  127.0.0.1:80"},
    {"BindEmpty", with(base_env(), {{"KESTRO_BIND_ADDR", ""}}),
     "KESTRO_BIND_ADDR debe ser una dirección socket válida: "},
    {"BindHostName", with(base_env(), {{"KESTRO_BIND_ADDR", "localhost:8080"}}),
     "KESTRO_BIND_ADDR debe ser una dirección socket válida: localhost:8080"},
    {"BindIpv6WithoutBrackets", with(base_env(), {{"KESTRO_BIND_ADDR", "::1:8080"}}),
     "KESTRO_BIND_ADDR debe ser una dirección socket válida: ::1:8080"},
    {"BindPortTooLarge", with(base_env(), {{"KESTRO_BIND_ADDR", "127.0.0.1:65536"}}),
     "KESTRO_BIND_ADDR debe ser una dirección socket válida: 127.0.0.1:65536"},
    {"LogLevelBadWord", with(base_env(), {{"KESTRO_LOG_LEVEL", "verbose"}}),
     "KESTRO_LOG_LEVEL inválido: verbose"},
    {"LogLevelFromFallbackQuoted", with(base_env(), {{"SPDLOG_LEVEL", "a=loud"}}),
     "KESTRO_LOG_LEVEL inválido: a=loud"},
    {"LogFormatUnknown", with(base_env(), {{"KESTRO_LOG_FORMAT", " Pretty "}}),
     "KESTRO_LOG_FORMAT inválido: pretty; valores permitidos: json|text"},
    {"LogFormatBlank", with(base_env(), {{"KESTRO_LOG_FORMAT", ""}}),
     "KESTRO_LOG_FORMAT inválido: ; valores permitidos: json|text"},
    {"LogFormatTextInTest", with(base_env(), {{"KESTRO_ENV", "test"}, {"KESTRO_LOG_FORMAT", "TEXT"}}),
     "KESTRO_LOG_FORMAT=text está permitido sólo en KESTRO_ENV=development; entorno actual: test"},
    {"LogFormatTextInProduction",
     with(base_env(), {{"KESTRO_ENV", "production"}, {"KESTRO_LOG_FORMAT", "text"}}),
     "KESTRO_LOG_FORMAT=text está permitido sólo en KESTRO_ENV=development; entorno actual: "
     "production"},
    // The key check comes before any URL is looked at.
    {"ProductionWithoutKeyBeforeUrls", {{"KESTRO_ENV", "prod"}},
     "en KESTRO_ENV=production se requiere KESTRO_MASTER_KEY_FILE (preferido) o KESTRO_MASTER_KEY"},
    {"ProductionWithBlankKey", with(base_env(), {{"KESTRO_ENV", "prod"}, {"KESTRO_MASTER_KEY", " "}}),
     "en KESTRO_ENV=production se requiere KESTRO_MASTER_KEY_FILE (preferido) o KESTRO_MASTER_KEY"},
    {"KeyVersionNegative", with(base_env(), {{"KESTRO_KEY_VERSION", "-1"}}),
     "KESTRO_KEY_VERSION debe ser un entero u32; recibí: -1"},
    {"KeyVersionTooLarge", with(base_env(), {{"KESTRO_KEY_VERSION", "4294967296"}}),
     "KESTRO_KEY_VERSION debe ser un entero u32; recibí: 4294967296"},
    {"KeyVersionEmpty", with(base_env(), {{"KESTRO_KEY_VERSION", ""}}),
     "KESTRO_KEY_VERSION debe ser un entero u32; recibí: "},
    {"KeyVersionRawQuoted", with(base_env(), {{"KESTRO_KEY_VERSION", " 1 2 "}}),
     "KESTRO_KEY_VERSION debe ser un entero u32; recibí:  1 2 "},
    {"KeyVersionHex", with(base_env(), {{"KESTRO_KEY_VERSION", "0x10"}}),
     "KESTRO_KEY_VERSION debe ser un entero u32; recibí: 0x10"},
    {"DatabaseUrlUnset", without(base_env(), "KESTRO_DATABASE_URL"),
     "KESTRO_DATABASE_URL requerida (no puede estar ausente)"},
    {"DatabaseUrlBlank", with(base_env(), {{"KESTRO_DATABASE_URL", "  "}}),
     "KESTRO_DATABASE_URL requerida pero llegó vacía"},
    {"RedisUrlUnset", without(base_env(), "KESTRO_REDIS_URL"),
     "KESTRO_REDIS_URL requerida (no puede estar ausente)"},
    {"QdrantUrlBlank", with(base_env(), {{"KESTRO_QDRANT_URL", ""}}),
     "KESTRO_QDRANT_URL requerida pero llegó vacía"},
    {"ProxyHopsAboveMax", with(base_env(), {{"KESTRO_TRUSTED_PROXY_HOPS", "033"}}),
     "KESTRO_TRUSTED_PROXY_HOPS=33 excede el máximo permitido (32)"},
    {"ProxyHopsNotU8", with(base_env(), {{"KESTRO_TRUSTED_PROXY_HOPS", "256"}}),
     "KESTRO_TRUSTED_PROXY_HOPS debe ser un entero u8; recibí: 256"},
    {"ProxyHopsEmpty", with(base_env(), {{"KESTRO_TRUSTED_PROXY_HOPS", ""}}),
     "KESTRO_TRUSTED_PROXY_HOPS debe ser un entero u8; recibí: "},
    {"AllowlistDoubleComma", with(base_env(), {{"KESTRO_CONSOLE_IP_ALLOWLIST", " 10.0.0.0/8,,1.2.3.4/32 "}}),
     "KESTRO_CONSOLE_IP_ALLOWLIST contiene un segmento vacío (¿coma duplicada?); valor: "
     "10.0.0.0/8,,1.2.3.4/32"},
    {"AllowlistTrailingComma", with(base_env(), {{"KESTRO_CONSOLE_IP_ALLOWLIST", "10.0.0.0/8,"}}),
     "KESTRO_CONSOLE_IP_ALLOWLIST contiene un segmento vacío (¿coma duplicada?); valor: "
     "10.0.0.0/8,"},
    {"AllowlistSpacesSegment", with(base_env(), {{"KESTRO_CONSOLE_IP_ALLOWLIST", "10.0.0.0/8,  ,"}}),
     "KESTRO_CONSOLE_IP_ALLOWLIST contiene un segmento vacío (¿coma duplicada?); valor: "
     "10.0.0.0/8,  ,"},
    {"AllowlistBareAddress", with(base_env(), {{"KESTRO_CONSOLE_IP_ALLOWLIST", "10.0.0.0/8, 1.2.3.4"}}),
     "KESTRO_CONSOLE_IP_ALLOWLIST: CIDR inválido: 1.2.3.4"},
    {"AllowlistPrefixTooLong", with(base_env(), {{"KESTRO_CONSOLE_IP_ALLOWLIST", "1.2.3.4/33"}}),
     "KESTRO_CONSOLE_IP_ALLOWLIST: CIDR inválido: 1.2.3.4/33"},
    {"AllowlistV6PrefixTooLong", with(base_env(), {{"KESTRO_CONSOLE_IP_ALLOWLIST", "::1/129"}}),
     "KESTRO_CONSOLE_IP_ALLOWLIST: CIDR inválido: ::1/129"},
    {"MigrateTwo", with(base_env(), {{"KESTRO_DATABASE_MIGRATE_ON_BOOT", "2"}}),
     "KESTRO_DATABASE_MIGRATE_ON_BOOT inválido: 2; valores permitidos: true|false"},
    {"MigrateBlank", with(base_env(), {{"KESTRO_DATABASE_MIGRATE_ON_BOOT", ""}}),
     "KESTRO_DATABASE_MIGRATE_ON_BOOT inválido: ; valores permitidos: true|false"},
    {"DocumentPathRelative", with(base_env(), {{"KESTRO_DOCUMENT_STORAGE_PATH", "docs"}}),
     "KESTRO_DOCUMENT_STORAGE_PATH debe ser una ruta absoluta"},
    {"DocumentPathMissingInProduction",
     with(base_env(), {{"KESTRO_ENV", "production"}, {"KESTRO_MASTER_KEY_FILE", "/k"}}),
     "KESTRO_DOCUMENT_STORAGE_PATH requerida en production para RAG documental"},
    {"DocumentPathBlankInProduction",
     with(base_env(), {{"KESTRO_ENV", "production"}, {"KESTRO_MASTER_KEY_FILE", "/k"},
                       {"KESTRO_DOCUMENT_STORAGE_PATH", " "}}),
     "KESTRO_DOCUMENT_STORAGE_PATH requerida en production para RAG documental"},
    {"LockWaitZero", with(base_env(), {{"KESTRO_DATABASE_MIGRATE_LOCK_WAIT_SECS", "0"}}),
     "KESTRO_DATABASE_MIGRATE_LOCK_WAIT_SECS debe ser > 0"},
    {"LockWaitNotNumber", with(base_env(), {{"KESTRO_DATABASE_MIGRATE_LOCK_WAIT_SECS", "soon"}}),
     "KESTRO_DATABASE_MIGRATE_LOCK_WAIT_SECS debe ser un entero u64; recibí: soon"},
    {"LockWaitOverflow",
     with(base_env(), {{"KESTRO_DATABASE_MIGRATE_LOCK_WAIT_SECS", "18446744073709551616"}}),
     "KESTRO_DATABASE_MIGRATE_LOCK_WAIT_SECS debe ser un entero u64; recibí: "
     "18446744073709551616"},
    {"KnowledgeCleanupIntervalZero",
     with(base_env(), {{"KESTRO_KNOWLEDGE_CLEANUP_INTERVAL_SECS", "0"}}),
     "KESTRO_KNOWLEDGE_CLEANUP_INTERVAL_SECS debe ser > 0"},
    {"KnowledgeCleanupIntervalOverflow",
     with(base_env(), {{"KESTRO_KNOWLEDGE_CLEANUP_INTERVAL_SECS", "4294967296"}}),
     "KESTRO_KNOWLEDGE_CLEANUP_INTERVAL_SECS debe ser un entero u32; recibí: 4294967296"},
    {"AcquireTimeoutNotNumber", with(base_env(), {{"KESTRO_DATABASE_ACQUIRE_TIMEOUT_MS", "1s"}}),
     "KESTRO_DATABASE_ACQUIRE_TIMEOUT_MS debe ser un entero u32; recibí: 1s"},
    {"AcquireTimeoutZero", with(base_env(), {{"KESTRO_DATABASE_ACQUIRE_TIMEOUT_MS", "0"}}),
     "KESTRO_DATABASE_ACQUIRE_TIMEOUT_MS debe ser > 0"},
    {"AcquireTimeoutBlank", with(base_env(), {{"KESTRO_DATABASE_ACQUIRE_TIMEOUT_MS", " "}}),
     "KESTRO_DATABASE_ACQUIRE_TIMEOUT_MS debe ser un entero u32; recibí:  "},
    {"AcquireTimeoutOverflow",
     with(base_env(), {{"KESTRO_DATABASE_ACQUIRE_TIMEOUT_MS", "4294967296"}}),
     "KESTRO_DATABASE_ACQUIRE_TIMEOUT_MS debe ser un entero u32; recibí: 4294967296"},
    {"KeepaliveIdleWithUnit", with(base_env(), {{"KESTRO_DATABASE_KEEPALIVE_IDLE_SECS", "10s"}}),
     "KESTRO_DATABASE_KEEPALIVE_IDLE_SECS debe ser un entero u32; recibí: 10s"},
    {"KeepaliveIdleZero", with(base_env(), {{"KESTRO_DATABASE_KEEPALIVE_IDLE_SECS", "0"}}),
     "KESTRO_DATABASE_KEEPALIVE_IDLE_SECS debe ser > 0"},
    {"KeepaliveIdleAboveMax",
     with(base_env(), {{"KESTRO_DATABASE_KEEPALIVE_IDLE_SECS", "32768"}}),
     "KESTRO_DATABASE_KEEPALIVE_IDLE_SECS=32768 excede el máximo permitido (32767)"},
    {"KeepaliveIntervalBlank",
     with(base_env(), {{"KESTRO_DATABASE_KEEPALIVE_INTERVAL_SECS", ""}}),
     "KESTRO_DATABASE_KEEPALIVE_INTERVAL_SECS debe ser un entero u32; recibí: "},
    {"KeepaliveIntervalZero",
     with(base_env(), {{"KESTRO_DATABASE_KEEPALIVE_INTERVAL_SECS", "00"}}),
     "KESTRO_DATABASE_KEEPALIVE_INTERVAL_SECS debe ser > 0"},
    {"KeepaliveIntervalAboveMax",
     with(base_env(), {{"KESTRO_DATABASE_KEEPALIVE_INTERVAL_SECS", "40000"}}),
     "KESTRO_DATABASE_KEEPALIVE_INTERVAL_SECS=40000 excede el máximo permitido (32767)"},
    {"KeepaliveCountNegative", with(base_env(), {{"KESTRO_DATABASE_KEEPALIVE_COUNT", "-3"}}),
     "KESTRO_DATABASE_KEEPALIVE_COUNT debe ser un entero u32; recibí: -3"},
    {"KeepaliveCountZero", with(base_env(), {{"KESTRO_DATABASE_KEEPALIVE_COUNT", "0"}}),
     "KESTRO_DATABASE_KEEPALIVE_COUNT debe ser > 0"},
    {"KeepaliveCountAboveMax", with(base_env(), {{"KESTRO_DATABASE_KEEPALIVE_COUNT", "128"}}),
     "KESTRO_DATABASE_KEEPALIVE_COUNT=128 excede el máximo permitido (127)"},
    {"UserTimeoutFraction", with(base_env(), {{"KESTRO_DATABASE_TCP_USER_TIMEOUT_MS", "1.5"}}),
     "KESTRO_DATABASE_TCP_USER_TIMEOUT_MS debe ser un entero u32; recibí: 1.5"},
    {"UserTimeoutZero", with(base_env(), {{"KESTRO_DATABASE_TCP_USER_TIMEOUT_MS", "0"}}),
     "KESTRO_DATABASE_TCP_USER_TIMEOUT_MS debe ser > 0"},
    // Fits a u32 but not libpq's int.
    {"UserTimeoutAboveMax",
     with(base_env(), {{"KESTRO_DATABASE_TCP_USER_TIMEOUT_MS", "2147483648"}}),
     "KESTRO_DATABASE_TCP_USER_TIMEOUT_MS=2147483648 excede el máximo permitido (2147483647)"},
    {"UserTimeoutOverflow",
     with(base_env(), {{"KESTRO_DATABASE_TCP_USER_TIMEOUT_MS", "4294967296"}}),
     "KESTRO_DATABASE_TCP_USER_TIMEOUT_MS debe ser un entero u32; recibí: 4294967296"},
    {"RedisConnectionsZero", with(base_env(), {{"KESTRO_REDIS_CONNECTIONS", "0"}}),
     "KESTRO_REDIS_CONNECTIONS debe ser > 0"},
    {"RedisConnectionsAboveMax", with(base_env(), {{"KESTRO_REDIS_CONNECTIONS", "0257"}}),
     "KESTRO_REDIS_CONNECTIONS=257 excede el máximo permitido (256)"},
    {"RedisConnectionsNegative", with(base_env(), {{"KESTRO_REDIS_CONNECTIONS", "-2"}}),
     "KESTRO_REDIS_CONNECTIONS debe ser un entero u32; recibí: -2"},
    {"ClaimRenewNotNumber", with(base_env(), {{"KESTRO_CHAT_CLAIM_RENEW_MS", "fast"}}),
     "KESTRO_CHAT_CLAIM_RENEW_MS debe ser un entero u32; recibí: fast"},
    {"ClaimRenewZero", with(base_env(), {{"KESTRO_CHAT_CLAIM_RENEW_MS", "0"}}),
     "KESTRO_CHAT_CLAIM_RENEW_MS debe ser > 0"},
    {"WebhookLoopbackUnknown", with(base_env(), {{"KESTRO_WEBHOOK_ALLOW_LOOPBACK", " Maybe "}}),
     "KESTRO_WEBHOOK_ALLOW_LOOPBACK inválido: Maybe; valores permitidos: true|false"},
    {"BookingWritersZero", with(base_env(), {{"KESTRO_BOOKING_WRITERS", "0"}}),
     "KESTRO_BOOKING_WRITERS debe ser un entero entre 1 y 8; recibí: 0"},
    {"BookingWritersNine", with(base_env(), {{"KESTRO_BOOKING_WRITERS", "9"}}),
     "KESTRO_BOOKING_WRITERS debe ser un entero entre 1 y 8; recibí: 9"},
    // Order: with two invalid variables only the one read first is reported.
    {"FirstInvalidWins",
     with(without(base_env(), "KESTRO_DATABASE_URL"),
          {{"KESTRO_KEY_VERSION", "x"}, {"KESTRO_DATABASE_MIGRATE_LOCK_WAIT_SECS", "0"}}),
     "KESTRO_KEY_VERSION debe ser un entero u32; recibí: x"},
    {"UrlsInOrder", without(without(base_env(), "KESTRO_REDIS_URL"), "KESTRO_DATABASE_URL"),
     "KESTRO_DATABASE_URL requerida (no puede estar ausente)"},
    {"LockWaitBeforeTheSettingsAfterIt",
     with(base_env(), {{"KESTRO_DATABASE_MIGRATE_LOCK_WAIT_SECS", "0"},
                       {"KESTRO_DATABASE_ACQUIRE_TIMEOUT_MS", "0"}}),
     "KESTRO_DATABASE_MIGRATE_LOCK_WAIT_SECS debe ser > 0"},
    {"KeepaliveBeforeUserTimeout",
     with(base_env(), {{"KESTRO_DATABASE_KEEPALIVE_COUNT", "x"},
                       {"KESTRO_DATABASE_TCP_USER_TIMEOUT_MS", "y"}}),
     "KESTRO_DATABASE_KEEPALIVE_COUNT debe ser un entero u32; recibí: x"},
    {"HopsBeforeAllowlist",
     with(base_env(), {{"KESTRO_TRUSTED_PROXY_HOPS", "99"}, {"KESTRO_CONSOLE_IP_ALLOWLIST", ","}}),
     "KESTRO_TRUSTED_PROXY_HOPS=99 excede el máximo permitido (32)"},
};

// Bounds below ten: a digit larger than the bound must not wrap the check around.
TEST(ParseUnsigned, StaysWithinItsBound) {
  // Each tuple holds the text, the inclusive maximum and the expected result. nullopt means the
  // value is above the bound or does not fit in 64 bits, and a leading '+' is allowed.
  const std::vector<std::tuple<std::string, std::uint64_t, std::optional<std::uint64_t>>> cases = {
      {"8", 8, 8},   {"9", 8, std::nullopt}, {"0", 0, 0},  {"1", 0, std::nullopt},
      {"+7", 9, 7},  {"10", 9, std::nullopt}, {"255", 255, 255}, {"256", 255, std::nullopt},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
  };
  for (const auto& [text, max, expected] : cases) {
    // The text and bound are printed with a failure, since this loop has no SCOPED_TRACE.
    EXPECT_EQ(parse_unsigned(text, max), expected) << text << " within " << max;
  }
}

// Each kRejected row becomes one instance of WithTheVariablesMessage.
class ConfigRejects : public testing::TestWithParam<Rejected> {};
TEST_P(ConfigRejects, WithTheVariablesMessage) {
  const Rejected& c = GetParam();
  // The row's env is used as is, without base_env, so a row that omits the URLs shows what is
  // reported before they are read.
  auto cfg = load_server_config(lookup(c.env));
  ASSERT_FALSE(cfg.has_value());
  // Only the first failure is returned. The order rows show the key version read before the URLs,
  // the database URL before Redis, lock wait before acquire timeout, keepalive count before user
  // timeout, and proxy hops before the allowlist.
  EXPECT_EQ(cfg.error(), c.message);
}
// Named by row, as in the accepted suite.
INSTANTIATE_TEST_SUITE_P(All, ConfigRejects, testing::ValuesIn(kRejected),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace config_test
}  // namespace kestro::server
