/*
 * Applies embedded schema migrations at start-up under two PostgreSQL advisory locks.
 * migrate_on_start first takes the start-up lock through acquire_migration_lock on one pooled
 * connection. apply_pending then takes a second connection, pins its search path and calls
 * run_migrations, which checks that the embedded list is strictly ascending, takes a per-database
 * runner lock and hands off to run_locked. run_locked creates the bookkeeping table if it is
 * absent, reads the recorded rows, refuses on any failed, unknown or changed migration, and
 * applies the rest one transaction at a time through apply_one. Both connections are marked
 * close-on-release, and the start-up lock is released whether or not the migrations succeeded.
 */
#include "server/migrate.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"

namespace kestro::server {
namespace asio = boost::asio;
namespace pg = infra::pg;

namespace migrate_local {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kestro_server::migrate";
// pg_try_advisory_lock never blocks, so acquire_migration_lock waits by retrying at this pace.
constexpr auto kPollInterval = std::chrono::milliseconds(500);
// Waits beyond this are taken as "forever"; it keeps the clock arithmetic from overflowing.
constexpr std::uint64_t kLongestWaitSecs = 100ull * 365 * 24 * 3600;

// Answers true or false at once instead of queueing behind the holder, which lets the caller keep
// its own deadline and report a timeout.
constexpr pg::Statement kTryLock{.sql = "SELECT pg_try_advisory_lock($1)"};
// Returns false when this session did not hold the lock; release() logs that case as a warning.
constexpr pg::Statement kUnlock{.sql = "SELECT pg_advisory_unlock($1)"};
// Makes unqualified names in the migrations resolve to the public schema, for this session only.
constexpr pg::Statement kPinSearchPath{.sql = "SET search_path TO public"};

// The runner's own lock, keyed on the database's name, so two runners on one database take
// turns even without the start-up lock around them.
constexpr pg::Statement kRunnerLock{
    .sql = "SELECT pg_advisory_lock(('x' || substr(md5('kestro_migrations:' || "
           "current_database()), 1, 16))::bit(64)::bigint)"};
// Must compute the same key as kRunnerLock: the first 16 hex digits of the MD5 of the prefix and
// the database name, read as a 64-bit integer.
constexpr pg::Statement kRunnerUnlock{
    .sql = "SELECT pg_advisory_unlock(('x' || substr(md5('kestro_migrations:' || "
           "current_database()), 1, 16))::bit(64)::bigint)"};
// execution_time is written as -1 by kRecordApplied inside the migration's transaction, and is
// replaced with nanoseconds after the commit.
constexpr pg::Statement kCreateBookkeeping{.sql = R"sql(
CREATE TABLE IF NOT EXISTS public._kestro_migrations (
  version BIGINT PRIMARY KEY,
  description TEXT NOT NULL,
  installed_on TIMESTAMPTZ NOT NULL DEFAULT now(),
  success BOOLEAN NOT NULL,
  checksum BYTEA NOT NULL,
  execution_time BIGINT NOT NULL
))sql"};
// The order matters little, since read_applied collects the rows into a map keyed on version.
constexpr pg::Statement kSelectApplied{
    .sql = "SELECT version, success, checksum FROM public._kestro_migrations ORDER BY version"};
constexpr pg::Statement kRecordApplied{
    .sql = "INSERT INTO public._kestro_migrations (version, description, success, checksum, "
           "execution_time) VALUES ($1, $2, TRUE, $3, -1)"};
constexpr pg::Statement kStoreExecutionTime{
    .sql = "UPDATE public._kestro_migrations SET execution_time = $2 WHERE version = $1"};

// One bookkeeping row, reduced to what refusal() checks: whether the migration succeeded and the
// digest stored for it.
struct AppliedMigration {
  bool success = false;
  pg::Bytes checksum;
};

// Shows lock_wait_secs as the caller passed it, not as clamped to kLongestWaitSecs.
std::string lock_timeout_message(std::uint64_t lock_wait_secs) {
  return "no se pudo adquirir advisory lock para migraciones tras " +
         std::to_string(lock_wait_secs) +
         "s (otra réplica lo retiene); revisar logs del proceso que migra";
}

std::string name_of(const EmbeddedMigration& m) {
  return std::to_string(m.version) + " (" + std::string(m.description) + ")";
}

// Recorded migrations, or the reason they cannot be read.
asio::awaitable<std::expected<std::map<std::int64_t, AppliedMigration>, std::string>> read_applied(
    pg::PooledConnection& conn) {
  auto rows = co_await conn.query(kSelectApplied);
  if (!rows) co_return std::unexpected("leer migraciones aplicadas: " + rows.error().describe());
  std::map<std::int64_t, AppliedMigration> applied;
  for (const pg::Row& row : *rows) {
    auto version = row.get<std::int64_t>("version");
    auto success = row.get<bool>("success");
    auto checksum = row.get<pg::Bytes>("checksum");
    // Any NULL or unreadable column fails the whole read instead of skipping the row; a skipped
    // row would make run_locked try to apply that migration again.
    if (!version || !success || !checksum) {
      co_return std::unexpected(std::string("tabla public._kestro_migrations con filas ilegibles"));
    }
    // Version is the table's primary key, so no row overwrites another here.
    applied[*version] = AppliedMigration{*success, std::move(*checksum)};
  }
  co_return applied;
}

// What forbids running at all, if anything.
std::optional<std::string> refusal(const std::map<std::int64_t, AppliedMigration>& applied,
                                   std::span<const EmbeddedMigration> migrations) {
  // Failed records are checked in a pass of their own first, so a failed migration is reported as
  // failed even when it is also missing or changed.
  for (const auto& [version, record] : applied) {
    if (!record.success) {
      return "la migración " + std::to_string(version) +
             " está registrada como fallida; requiere reparación manual";
    }
  }
  for (const auto& [version, record] : applied) {
    const auto it = std::find_if(migrations.begin(), migrations.end(),
                                 [v = version](const EmbeddedMigration& m) { return m.version == v; });
    // A recorded version that is absent from the embedded list means the database is ahead of this
    // executable, so nothing runs.
    if (it == migrations.end()) {
      return "la migración " + std::to_string(version) +
             " está aplicada en la base pero no existe en este ejecutable";
    }
    const auto digest = migration_checksum(it->sql);
    // The two-range std::equal also compares lengths, so a stored checksum of any length other
    // than 48 bytes counts as changed.
    if (!std::equal(digest.begin(), digest.end(), record.checksum.begin(), record.checksum.end())) {
      return "la migración " + name_of(*it) + " cambió después de aplicarse (checksum distinto)";
    }
  }
  return std::nullopt;
}

// One migration in its own transaction: its SQL and its record commit together or not at all.
asio::awaitable<std::expected<void, std::string>> apply_one(pg::PooledConnection& conn,
                                                            const EmbeddedMigration& m) {
  // Timing starts before BEGIN, so the elapsed time covers the transaction's round trips as well
  // as the SQL.
  const auto started = Clock::now();
  auto began = co_await conn.run_script("BEGIN");
  if (!began) co_return std::unexpected("iniciar transacción: " + began.error().describe());
  // Keeps the first failure among script, record and commit; once it is set, the later steps are
  // skipped and only the rollback runs.
  std::optional<pg::DbFailure> failure;
  auto ran = co_await conn.run_script(std::string(m.sql));
  if (!ran) failure = std::move(ran.error());
  if (!failure) {
    const auto digest = migration_checksum(m.sql);
    const pg::Bytes checksum(digest.begin(), digest.end());
    auto recorded =
        co_await conn.execute(kRecordApplied, m.version, std::string(m.description), checksum);
    if (!recorded) failure = std::move(recorded.error());
  }
  if (!failure) {
    auto committed = co_await conn.run_script("COMMIT");
    if (!committed) failure = std::move(committed.error());
  }
  // The error reported is that first failure; the rollback's own result is not reported.
  if (failure) {
    auto rolled_back = co_await conn.run_script("ROLLBACK");
    (void)rolled_back;  // the connection is closed after the run either way
    co_return std::unexpected("la migración " + name_of(m) + " falló: " + failure->describe());
  }
  // Example: 1.5 s between started and now gives 1 500 000 000 ns stored, and 1500 logged as
  // elapsed_ms.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
  // Runs after COMMIT, outside the transaction: when it fails, the migration stays recorded with
  // execution_time -1 and the run still returns an error.
  auto timed = co_await conn.execute(kStoreExecutionTime, m.version, std::int64_t{elapsed});
  if (!timed) {
    co_return std::unexpected("registrar duración de la migración " + name_of(m) + ": " +
                              timed.error().describe());
  }
  logging::info(kTarget, "migración aplicada",
                {{"version", m.version},
                 {"description", m.description},
                 {"elapsed_ms", elapsed / 1'000'000}});
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> run_locked(
    pg::PooledConnection& conn, std::span<const EmbeddedMigration> migrations) {
  // IF NOT EXISTS lets a first run on an empty database and every later run take the same path.
  auto created = co_await conn.execute(kCreateBookkeeping);
  if (!created) {
    co_return std::unexpected("crear public._kestro_migrations: " + created.error().describe());
  }
  auto applied = co_await read_applied(conn);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  if (auto refused = refusal(*applied, migrations)) co_return std::unexpected(std::move(*refused));
  for (const EmbeddedMigration& m : migrations) {
    // Recorded versions are skipped; refusal() has already checked that each one succeeded and
    // matches its embedded SQL.
    if (applied->contains(m.version)) continue;
    auto done = co_await apply_one(conn, m);
    // Stops at the first failure. Migrations applied before it stay committed and are skipped on
    // the next run.
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return std::expected<void, std::string>{};
}

// Runs with the lock held: the second connection, its search path, the runner.
asio::awaitable<std::expected<void, StartupError>> apply_pending(
    pg::Pool& pool, std::span<const EmbeddedMigration> migrations) {
  // A second connection: the caller's MigrationLock still holds the start-up lock's connection.
  auto conn = co_await pool.acquire();
  if (!conn) {
    co_return std::unexpected(StartupError(conn.error().describe())
                                  .context("adquirir conexión Postgres para aplicar migraciones"));
  }
  // Its session state changes (search path, whatever the migrations set): never pooled again.
  conn->close_on_release();
  auto pinned = co_await conn->execute(kPinSearchPath);
  if (!pinned) {
    co_return std::unexpected(StartupError(pinned.error().describe())
                                  .context("pinear search_path=public para migraciones"));
  }
  // run_migrations takes the runner lock on this connection, inside the start-up lock that is
  // already held.
  auto ran = co_await run_migrations(*conn, migrations);
  if (!ran) {
    co_return std::unexpected(StartupError(std::move(ran.error())).context("aplicar migraciones pendientes"));
  }
  co_return std::expected<void, StartupError>{};
}

}  // namespace
}  // namespace migrate_local

std::string_view migration_outcome_name(MigrationOutcome outcome) {
  switch (outcome) {
    case MigrationOutcome::Applied: return "Applied";
    case MigrationOutcome::Skipped: return "Skipped";
  }
  // Reached only for a value outside the enum's two members.
  std::unreachable();
}

std::array<std::uint8_t, 48> migration_checksum(std::string_view sql) {
  std::array<std::uint8_t, 48> digest{};
  unsigned int length = 0;
  // SHA-384 yields 48 bytes, which is why the array has that size and why length is checked
  // against it.
  const int ok = EVP_Digest(sql.data(), sql.size(), digest.data(), &length, EVP_sha384(), nullptr);
  // Only an allocation failure inside OpenSSL can make a digest of memory fail.
  if (ok != 1 || length != digest.size()) std::abort();
  return digest;
}

boost::asio::awaitable<void> MigrationLock::release() {
  // After a release the connection is gone, so a second call does nothing.
  if (!conn_) co_return;
  auto row = co_await conn_->query_one(migrate_local::kUnlock, kMigrationLockKey);
  if (!row) {
    logging::warn(migrate_local::kTarget,
                  "pg_advisory_unlock falló; la conexión liberará el lock al cerrar",
                  {{"lock_key", kMigrationLockKey}, {"error", row.error().describe()}});
  } else if (row->get<bool>(0).value_or(false) != true) {
    logging::warn(migrate_local::kTarget,
                  "pg_advisory_unlock devolvió false (lock no estaba retenido por esta sesión)",
                  {{"lock_key", kMigrationLockKey}});
  }
  conn_.reset();  // closes the connection: it was never to return to the pool
}

boost::asio::awaitable<std::expected<MigrationLock, StartupError>> acquire_migration_lock(
    pg::Pool& pool, std::uint64_t lock_wait_secs) {
  auto conn = co_await pool.acquire();
  if (!conn) {
    co_return std::unexpected(StartupError(conn.error().describe())
                                  .context("adquirir conexión Postgres para advisory lock"));
  }
  // Marked before any lock attempt, so the connection is closed on release on every path,
  // including the error returns below.
  conn->close_on_release();
  // With lock_wait_secs 0 there is exactly one attempt: the first refusal finds waited >= 0 and
  // returns the timeout error.
  const auto wait = std::chrono::seconds(std::min(lock_wait_secs, migrate_local::kLongestWaitSecs));
  const auto started = std::chrono::steady_clock::now();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    auto row = co_await conn->query_one(migrate_local::kTryLock, kMigrationLockKey);
    if (!row) {
      co_return std::unexpected(
          StartupError(row.error().describe()).context("pg_try_advisory_lock falló"));
    }
    auto locked = row->get<bool>(0);
    if (!locked) {
      co_return std::unexpected(
          StartupError(locked.error().describe()).context("pg_try_advisory_lock falló"));
    }
    // Measured after each attempt. With a 2 s wait, the attempts fall at about 0, 0.5, 1, 1.5 and
    // 2 s, and the timeout is returned after the last one fails.
    const auto waited = std::chrono::steady_clock::now() - started;
    if (*locked) {
      logging::info(
          migrate_local::kTarget, "advisory lock de migraciones adquirido",
          {{"lock_key", kMigrationLockKey},
           {"waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()}});
      // The connection moves into the lock, which owns it from here on.
      co_return MigrationLock(std::move(*conn));
    }
    if (waited >= wait)
      co_return std::unexpected(StartupError(migrate_local::lock_timeout_message(lock_wait_secs)));
    logging::debug(migrate_local::kTarget, "advisory lock retenido por otra réplica; reintentando",
                   {{"lock_key", kMigrationLockKey}});
    pause.expires_after(migrate_local::kPollInterval);
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancelled timer ends the wait with an error instead of trying again.
    if (ec) co_return std::unexpected(StartupError("espera del advisory lock cancelada"));
  }
}

boost::asio::awaitable<std::expected<void, std::string>> run_migrations(
    pg::PooledConnection& conn, std::span<const EmbeddedMigration> migrations) {
  // Versions must strictly increase. For 1,2,2 the error names 2; for 3,1 it names 1, the second
  // version of the first bad pair.
  for (std::size_t i = 1; i < migrations.size(); ++i) {
    if (migrations[i - 1].version >= migrations[i].version) {
      co_return std::unexpected("migraciones embebidas fuera de orden o repetidas en la versión " +
                                std::to_string(migrations[i].version));
    }
  }
  // pg_advisory_lock blocks until the lock is free, so a second runner on the same database waits
  // here with no deadline of its own.
  auto locked = co_await conn.query(migrate_local::kRunnerLock);
  if (!locked) co_return std::unexpected("tomar el lock del runner: " + locked.error().describe());
  // The result is held back so the unlock below runs whether the run succeeded or not.
  auto ran = co_await migrate_local::run_locked(conn, migrations);
  auto unlocked = co_await conn.query(migrate_local::kRunnerUnlock);
  if (!unlocked) {
    // Closing the connection releases it as well.
    logging::warn(migrate_local::kTarget, "no se pudo liberar el lock del runner de migraciones",
                  {{"error", unlocked.error().describe()}});
  }
  co_return ran;
}

boost::asio::awaitable<std::expected<MigrationOutcome, StartupError>> migrate_on_start(
    pg::Pool& pool, bool migrate_on_boot, std::uint64_t lock_wait_secs,
    std::span<const EmbeddedMigration> migrations) {
  if (!migrate_on_boot) {
    logging::info(migrate_local::kTarget,
                  "migrate-on-start deshabilitado por configuración (se asume `make db-migrate` "
                  "externo)",
                  {{"var", "KESTRO_DATABASE_MIGRATE_ON_BOOT"}});
    co_return MigrationOutcome::Skipped;
  }
  // Replicas that start together wait here in turn; the later ones find every migration recorded.
  auto lock = co_await acquire_migration_lock(pool, lock_wait_secs);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  auto applied = co_await migrate_local::apply_pending(pool, migrations);
  // Released whatever the migrations did.
  co_await lock->release();
  // Reported only after the lock is released above.
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  logging::info(migrate_local::kTarget, "migrate-on-start completado (advisory lock liberado)");
  co_return MigrationOutcome::Applied;
}

}  // namespace kestro::server
