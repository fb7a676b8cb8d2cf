/*
 * Re-encrypts stored secrets from the previous key to the active one, as a command-line mode.
 * run_rekey installs text logging, reads the environment through read_rekey_settings, loads both
 * keys into a pair of ciphers, opens a Postgres pool and calls run_rekey_job. That job walks four
 * tables in a fixed order, adding to one shared RekeyCounts. Tables whose envelopes carry their
 * key version are filtered in SQL; the rest are read whole, page by page in id order. Each walk
 * stops at the first database or crypto failure, and every converted row is written by its own
 * update.
 */
#include "server/rekey_cli.hpp"

#include <limits>
#include <optional>
#include <span>
#include <vector>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/base64.hpp"
#include "common/debug_quote.hpp"
#include "infra/pg/statement.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "logging/pipeline.hpp"
#include "server/pg_pool.hpp"
#include "server/secret_provider_setup.hpp"

namespace kestro::server {

namespace pg = infra::pg;

namespace rekey_cli_local {
namespace {

constexpr std::string_view kTarget = "kestro_server::rekey_cli";
// Rows fetched per query; each walk keeps querying until a query returns no rows.
constexpr std::int64_t kBatchSize = 500;

// Bytes 1 to 4 of the envelope, big-endian, computed in 64 bits so that every unsigned 32-bit
// version compares correctly against $2.
#define KESTRO_ENVELOPE_VERSION_SQL                                                     \
  "(get_byte(secret_envelope, 1)::int8 * 16777216 + get_byte(secret_envelope, 2)::int8" \
  " * 65536 + get_byte(secret_envelope, 3)::int8 * 256 + get_byte(secret_envelope, 4)::int8)"

// Bound as $1 = batch size and $2 = active key version. With envelope bytes 1 to 4 equal to 00 00
// 01 02, the expression yields 1*256+2 = 258, so the row is selected unless the active version is
// 258.
constexpr pg::Statement kSelectCredentials{
    .name = "rekey_select_provider_credentials",
    .sql = "SELECT id, secret_envelope FROM kestro.provider_credentials"
           " WHERE " KESTRO_ENVELOPE_VERSION_SQL " <> $2 ORDER BY id ASC LIMIT $1"};
// $1 is the re-sealed envelope and $2 the row id; one statement per converted row.
constexpr pg::Statement kUpdateCredential{
    .name = "rekey_update_provider_credential",
    .sql = "UPDATE kestro.provider_credentials SET secret_envelope = $1 WHERE id = $2"};

constexpr pg::Statement kSelectWebhooks{
    .name = "rekey_select_webhooks",
    .sql = "SELECT id, secret_envelope FROM kestro.webhooks"
           " WHERE " KESTRO_ENVELOPE_VERSION_SQL " <> $2 ORDER BY id ASC LIMIT $1"};
constexpr pg::Statement kUpdateWebhook{
    .name = "rekey_update_webhook",
    .sql = "UPDATE kestro.webhooks SET secret_envelope = $1 WHERE id = $2"};

#undef KESTRO_ENVELOPE_VERSION_SQL

// The first page binds only the limit. Later pages use the After variant with $2 = last id seen, a
// keyset page that never rereads a row already handled.
constexpr pg::Statement kSelectMessagesFirst{
    .name = "rekey_select_messages_first",
    .sql = "SELECT id, content_envelope FROM kestro.conversation_messages ORDER BY id ASC LIMIT $1"};
constexpr pg::Statement kSelectMessagesAfter{
    .name = "rekey_select_messages_after",
    .sql = "SELECT id, content_envelope FROM kestro.conversation_messages WHERE id > $2"
           " ORDER BY id ASC LIMIT $1"};
constexpr pg::Statement kUpdateMessage{
    .name = "rekey_update_message",
    .sql = "UPDATE kestro.conversation_messages SET content_envelope = $1 WHERE id = $2"};

constexpr pg::Statement kSelectMfaFirst{
    .name = "rekey_select_user_mfa_first",
    .sql = "SELECT id, secret_envelope FROM kestro.user_mfa ORDER BY id ASC LIMIT $1"};
constexpr pg::Statement kSelectMfaAfter{
    .name = "rekey_select_user_mfa_after",
    .sql = "SELECT id, secret_envelope FROM kestro.user_mfa WHERE id > $2 ORDER BY id ASC LIMIT $1"};
constexpr pg::Statement kUpdateMfa{
    .name = "rekey_update_user_mfa",
    .sql = "UPDATE kestro.user_mfa SET secret_envelope = $1 WHERE id = $2"};

// A table whose envelopes carry their key version, so the database selects the stale ones.
struct VersionedTable {
  // Used in log fields and error details only, never in SQL.
  std::string_view name;
  // Passed to RekeyCipher::rekey for every row of the table.
  app::SecretPurpose purpose;
  pg::Statement select;
  pg::Statement update;
};

constexpr VersionedTable kCredentials{"provider_credentials", app::SecretPurpose::ByokCredentials,
                                      kSelectCredentials, kUpdateCredential};
constexpr VersionedTable kWebhooks{"webhooks", app::SecretPurpose::WebhookSecrets, kSelectWebhooks,
                                   kUpdateWebhook};

using JobResult = std::expected<void, RekeyJobError>;

// Logs the table and failure text, then returns a Database error with an empty record id.
RekeyJobError database_failure(std::string_view table, const pg::DbFailure& failure) {
  logging::error(kTarget, "rekey: fallo de base de datos",
                 {{"table", table}, {"reason", failure.describe()}});
  return {RekeyJobError::Kind::Database, {}};
}

// Logs table, id and reason, then moves the id into the returned Crypto error so display can name
// the row.
RekeyJobError crypto_failure(std::string_view table, std::string id, const std::string& reason) {
  logging::error(kTarget, "rekey: registro no re-cifrado",
                 {{"table", table}, {"id", id}, {"reason", reason}});
  return {RekeyJobError::Kind::Crypto, std::move(id)};
}

// Re-encrypted rows leave the selection, so every batch starts again from the lowest stale id.
boost::asio::awaitable<JobResult> rekey_versioned_table(pg::Pool& pool,
                                                        const infra::RekeyCipher& cipher,
                                                        VersionedTable table, RekeyCounts& counts) {
  // Read once and bound as $2 on every batch, so any row sealed under another version is selected.
  const std::uint32_t target = cipher.active_key_version();
  for (;;) {
    // No cursor is passed: rows updated in the previous pass no longer match, so each batch begins
    // at the lowest remaining stale id.
    auto rows = co_await pool.query(table.select, kBatchSize, target);
    if (!rows) co_return std::unexpected(database_failure(table.name, rows.error()));
    // An empty batch means no row under another version remains, which ends the walk successfully.
    if (rows->empty()) co_return JobResult{};
    for (const pg::Row row : *rows) {
      auto id = row.get<std::string>("id");
      if (!id) co_return std::unexpected(database_failure(table.name, id.error()));
      auto envelope = row.get<pg::Bytes>("secret_envelope");
      if (!envelope) co_return std::unexpected(database_failure(table.name, envelope.error()));
      auto converted = cipher.rekey(table.purpose, *envelope);
      if (!converted) {
        // A row that cannot be converted stops the walk; rows already updated in this or earlier
        // batches stay updated.
        co_return std::unexpected(crypto_failure(table.name, *id, converted.error().display()));
      }
      // Counted only after a successful conversion, so the failing row never enters scanned.
      ++counts.scanned;
      // An empty inner optional means the envelope is already under the active key; no update is
      // issued.
      if (!converted->has_value()) {
        ++counts.already_current;
        continue;
      }
      // One statement per row, so a later failure does not undo this row.
      auto updated = co_await pool.execute(table.update, **converted, *id);
      if (!updated) co_return std::unexpected(database_failure(table.name, updated.error()));
      ++counts.reencrypted;
    }
  }
}

// A table whose envelopes carry no version the database could read: every row is read, in id
// order. Message envelopes are stored as base64url text, MFA envelopes as bytes.
struct ScannedTable {
  std::string_view name;
  std::string_view column;
  bool base64_text;
  pg::Statement select_first;
  pg::Statement select_after;
  pg::Statement update;
};

// The true flag makes rekey_scanned_table decode and re-encode base64url text; user_mfa holds raw
// bytes.
constexpr ScannedTable kMessages{"conversation_messages", "content_envelope", true,
                                 kSelectMessagesFirst, kSelectMessagesAfter, kUpdateMessage};
constexpr ScannedTable kMfaSecrets{"user_mfa", "secret_envelope", false, kSelectMfaFirst,
                                   kSelectMfaAfter, kUpdateMfa};

// `rekey` maps an envelope to its re-sealed form, nullopt when it is current, or the reason it
// cannot be converted.
template <typename Rekey>
boost::asio::awaitable<JobResult> rekey_scanned_table(pg::Pool& pool, ScannedTable table,
                                                      Rekey rekey, RekeyCounts& counts) {
  // Empty until the first row is read; afterwards it is the keyset cursor for the next page.
  std::optional<std::string> last_id;
  for (;;) {
    std::expected<pg::Rows, pg::DbFailure> rows;
    if (last_id) {
      rows = co_await pool.query(table.select_after, kBatchSize, *last_id);
    } else {
      rows = co_await pool.query(table.select_first, kBatchSize);
    }
    if (!rows) co_return std::unexpected(database_failure(table.name, rows.error()));
    // An empty page ends the scan; unlike the versioned walk, each row of the table is visited
    // once in id order.
    if (rows->empty()) co_return JobResult{};
    for (const pg::Row row : *rows) {
      auto id = row.get<std::string>("id");
      if (!id) co_return std::unexpected(database_failure(table.name, id.error()));
      // Advanced for every row, including already current ones, so the next page starts after this
      // batch regardless of each row's result.
      last_id = *id;
      std::vector<std::uint8_t> envelope;
      if (table.base64_text) {
        auto text = row.get<std::string>(table.column);
        if (!text) co_return std::unexpected(database_failure(table.name, text.error()));
        // A decode failure is reported as a crypto failure for this row, with the column named in
        // the reason.
        auto decoded = common::base64_decode(*text, common::Base64Variant::UrlSafeUnpadded);
        if (!decoded) {
          co_return std::unexpected(crypto_failure(
              table.name, *id,
              std::string(table.column) + " no es base64url: " + decoded.error()));
        }
        envelope = std::move(*decoded);
      } else {
        auto bytes = row.get<pg::Bytes>(table.column);
        if (!bytes) co_return std::unexpected(database_failure(table.name, bytes.error()));
        envelope = std::move(*bytes);
      }
      // The callable from run_rekey_job chooses the cipher; this function only moves bytes between
      // the column and it.
      auto converted = rekey(envelope);
      if (!converted) {
        co_return std::unexpected(crypto_failure(table.name, *id, converted.error().display()));
      }
      ++counts.scanned;
      if (!converted->has_value()) {
        ++counts.already_current;
        continue;
      }
      std::expected<std::uint64_t, pg::DbFailure> updated;
      if (table.base64_text) {
        // The new envelope is re-encoded in the same unpadded base64url form it was read in.
        const std::string encoded =
            common::base64_encode(**converted, common::Base64Variant::UrlSafeUnpadded);
        updated = co_await pool.execute(table.update, encoded, *id);
      } else {
        updated = co_await pool.execute(table.update, **converted, *id);
      }
      if (!updated) co_return std::unexpected(database_failure(table.name, updated.error()));
      ++counts.reencrypted;
    }
  }
}

// Decimal digits with an optional leading '+'; the reason is the cause under the variable's
// message.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  // Empty input and a lone '+' are rejected separately; a '-' or any other non-digit fails as an
  // invalid digit.
  if (text.empty()) return std::unexpected("valor vacío");
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return std::unexpected("dígito inválido");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("dígito inválido");
    // The bound is checked after every digit in 64 bits, so the value never passes 4294967295*10+9
    // unchecked. "4294967295" parses; "4294967296" fails as too large; leading zeros are accepted.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected("número demasiado grande para u32");
    }
  }
  return static_cast<std::uint32_t>(value);
}

std::string required_message(std::string_view name) {
  return std::string(name) + " requerida para modo rekey";
}

// Unset: `fallback`, or the "requerida" error when there is none. Set: trimmed and parsed.
std::expected<std::uint32_t, StartupError> read_version(const EnvLookup& env, std::string_view name,
                                                        std::optional<std::uint32_t> fallback) {
  // A variable set to whitespace is not unset: it trims to empty and fails parse_u32 as an empty
  // value.
  const auto raw = env(name);
  if (!raw) {
    if (fallback) return *fallback;
    return std::unexpected(StartupError(required_message(name)));
  }
  auto version = parse_u32(trim_owned(*raw));
  if (!version) {
    // The parser's reason stays the cause, under a message naming the variable and quoting the
    // raw, untrimmed value.
    return std::unexpected(
        StartupError(version.error())
            .context(std::string(name) + " debe ser un entero u32; recibí: " +
                     common::quoted_debug(*raw)));
  }
  return *version;
}

// The file variable wins when set; a value blank after trimming counts as unset.
std::expected<infra::KeySource, StartupError> read_rekey_key_source(const EnvLookup& env,
                                                                    std::string_view file_var,
                                                                    std::string_view inline_var) {
  // A file variable that is blank after trimming falls through to the inline variable instead of
  // failing.
  if (auto path = env(file_var)) {
    std::string trimmed = trim_owned(*path);
    if (!trimmed.empty()) return infra::KeySource::file(std::move(trimmed));
  }
  if (auto text = env(inline_var)) {
    // The inline key is passed on untrimmed; only the blank check uses the trimmed copy.
    if (!trim_owned(*text).empty()) return infra::KeySource::inline_text(std::move(*text));
  }
  return std::unexpected(StartupError(std::string(file_var) + " o " + std::string(inline_var) +
                                      " requerida para modo rekey"));
}

void install_rekey_logging(const EnvLookup& env) {
  logging::PipelineOptions options;
  std::optional<logging::Filter> filter;
  // A level that does not parse leaves filter empty, so the "info" fallback applies, as when
  // SPDLOG_LEVEL is unset.
  if (auto level = env("SPDLOG_LEVEL")) filter = logging::Filter::parse(*level);
  options.filter = filter ? std::move(*filter) : *logging::Filter::parse("info");
  options.format = logging::Format::Text;
  options.colour = false;
  // Installed once per process; a second install (tests) keeps the first.
  (void)logging::install(std::move(options));
}

std::expected<RekeyCiphers, StartupError> build_rekey_ciphers(const RekeySettings& settings) {
  // The KEK bytes, not just the providers: the MFA ciphers use them directly.
  auto previous = infra::load_kek(settings.previous_key);
  if (!previous) {
    return std::unexpected(kek_startup_error(previous.error()).context("cargar KEK previa"));
  }
  auto active = infra::load_kek(settings.active_key);
  if (!active) {
    return std::unexpected(kek_startup_error(active.error()).context("cargar KEK activa"));
  }
  // Braced-initialiser elements are evaluated in order, so each key is cloned for its provider
  // before the original is moved into its MFA cipher.
  return RekeyCiphers{
      infra::RekeyCipher(
          infra::LocalKekSecretProvider(settings.previous_key_version, previous->clone()),
          infra::LocalKekSecretProvider(settings.active_key_version, active->clone())),
      infra::MfaRekeyCipher(infra::LocalEnvelopeCipher(std::move(*previous)),
                            infra::LocalEnvelopeCipher(std::move(*active))),
  };
}

}  // namespace
}  // namespace rekey_cli_local

std::string RekeyJobError::display() const {
  switch (kind) {
    case Kind::Crypto:
      return "rekey job: error criptográfico en registro " + record_id;
    case Kind::Database:
      return "rekey job: error de base de datos";
  }
  // Reached only if kind holds a value outside the two enumerators.
  std::unreachable();
}

std::expected<RekeySettings, StartupError> read_rekey_settings(const EnvLookup& env) {
  RekeySettings settings;
  auto url = env("KESTRO_DATABASE_URL");
  // A URL blank after trimming counts as missing; the trimmed value is what gets stored.
  if (!url || trim_owned(*url).empty()) {
    return std::unexpected(StartupError(rekey_cli_local::required_message("KESTRO_DATABASE_URL")));
  }
  settings.database_url = trim_owned(*url);

  // Defaults to 1 when unset; the previous version below has no default and must be set.
  auto active_version = rekey_cli_local::read_version(env, "KESTRO_KEY_VERSION", 1);
  if (!active_version) return std::unexpected(std::move(active_version.error()));
  settings.active_key_version = *active_version;

  auto active_key =
      rekey_cli_local::read_rekey_key_source(env, "KESTRO_MASTER_KEY_FILE", "KESTRO_MASTER_KEY");
  if (!active_key) return std::unexpected(std::move(active_key.error()));
  settings.active_key = std::move(*active_key);

  // Read after the active key, so with several variables wrong the error names the first of URL,
  // active version, active key, previous version and previous key.
  auto previous_version =
      rekey_cli_local::read_version(env, "KESTRO_PREVIOUS_KEY_VERSION", std::nullopt);
  if (!previous_version) return std::unexpected(std::move(previous_version.error()));
  settings.previous_key_version = *previous_version;

  auto previous_key = rekey_cli_local::read_rekey_key_source(env, "KESTRO_PREVIOUS_MASTER_KEY_FILE",
                                                             "KESTRO_PREVIOUS_MASTER_KEY");
  if (!previous_key) return std::unexpected(std::move(previous_key.error()));
  settings.previous_key = std::move(*previous_key);
  return settings;
}

boost::asio::awaitable<std::expected<RekeyCounts, RekeyJobError>> run_rekey_job(
    pg::Pool& pool, const RekeyCiphers& ciphers) {
  // One counter set spans all four tables, so the totals are sums across them.
  RekeyCounts counts;
  // Tables run one after another; a failure returns at once and later tables are not touched.
  auto credentials = co_await rekey_cli_local::rekey_versioned_table(
      pool, ciphers.envelopes, rekey_cli_local::kCredentials, counts);
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  // Named first: g++ 12 mishandles a lambda built inside a co_await expression.
  const auto rekey_message = [&envelopes = ciphers.envelopes](std::span<const std::uint8_t> e) {
    return envelopes.rekey(app::SecretPurpose::ConversationMessages, e);
  };
  auto messages = co_await rekey_cli_local::rekey_scanned_table(pool, rekey_cli_local::kMessages,
                                                                rekey_message, counts);
  if (!messages) co_return std::unexpected(std::move(messages.error()));
  auto webhooks = co_await rekey_cli_local::rekey_versioned_table(
      pool, ciphers.envelopes, rekey_cli_local::kWebhooks, counts);
  if (!webhooks) co_return std::unexpected(std::move(webhooks.error()));
  // MFA envelopes go through the separate MFA cipher, whose rekey takes no purpose.
  const auto rekey_mfa = [&mfa_cipher = ciphers.mfa](std::span<const std::uint8_t> e) {
    return mfa_cipher.rekey(e);
  };
  auto mfa = co_await rekey_cli_local::rekey_scanned_table(pool, rekey_cli_local::kMfaSecrets,
                                                           rekey_mfa, counts);
  if (!mfa) co_return std::unexpected(std::move(mfa.error()));
  co_return counts;
}

boost::asio::awaitable<std::expected<void, StartupError>> run_rekey(EnvLookup env) {
  // Installed before the settings are read, so the start and summary lines below go through the
  // text pipeline.
  rekey_cli_local::install_rekey_logging(env);
  auto settings = read_rekey_settings(env);
  if (!settings) {
    co_return std::unexpected(
        std::move(settings.error()).context("variables de entorno para modo rekey"));
  }
  auto ciphers = rekey_cli_local::build_rekey_ciphers(*settings);
  if (!ciphers) {
    co_return std::unexpected(std::move(ciphers.error()).context("construir RekeyCipher"));
  }

  auto executor = co_await boost::asio::this_coro::executor;
  auto pool = build_pg_pool(executor, settings->database_url, 10, 0);
  if (!pool) {
    co_return std::unexpected(std::move(pool.error()).context("conectar a Postgres para rekey"));
  }

  // The target logged equals the active version: the job always converts towards it.
  const std::uint32_t active = ciphers->envelopes.active_key_version();
  logging::info(rekey_cli_local::kTarget, "rekey: iniciando job",
                {{"active_key_version", active},
                 {"previous_key_version", ciphers->envelopes.previous_key_version()},
                 {"target_key_version", active}});
  auto counts = co_await run_rekey_job(*pool, *ciphers);
  // Closed before the result is inspected, so the pool is shut on success and on failure alike.
  pool->close();
  // The job error reaches the caller only through its display text.
  if (!counts) co_return std::unexpected(StartupError(counts.error().display()));
  logging::info(rekey_cli_local::kTarget, "rekey: job completado",
                {{"scanned", counts->scanned},
                 {"reencrypted", counts->reencrypted},
                 {"already_current", counts->already_current}});
  co_return std::expected<void, StartupError>{};
}

}  // namespace kestro::server
