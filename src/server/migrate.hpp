#pragma once

// Schema migrations at start-up: every replica applies the pending embedded migrations under one
// PostgreSQL advisory lock, so concurrent starts take turns and the later ones find nothing to do.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "infra/pg/pool.hpp"
#include "server/embedded_migrations.hpp"
#include "server/startup_error.hpp"

namespace kestro::server {

enum class MigrationOutcome { Applied, Skipped };

// "Applied", "Skipped": the name start-up logs.
std::string_view migration_outcome_name(MigrationOutcome outcome);

// The ASCII bytes "KestroAI" read as a big-endian signed 64-bit integer.
inline constexpr std::int64_t kMigrationLockKey = 0x4B657374726F4149;

// The session-level advisory lock on kMigrationLockKey, held on a connection of its own. That
// connection is closed, never pooled, once the lock is released or this object dies: a pooled
// connection must never carry a lock into someone else's hands.
class MigrationLock {
 public:
  MigrationLock(MigrationLock&&) noexcept = default;
  MigrationLock& operator=(MigrationLock&&) noexcept = default;
  ~MigrationLock() = default;

  // Unlocks and closes the connection. A failed or refused unlock is only a warning: closing
  // the connection releases the lock anyway.
  boost::asio::awaitable<void> release();

 private:
  friend boost::asio::awaitable<std::expected<MigrationLock, StartupError>> acquire_migration_lock(
      infra::pg::Pool& pool, std::uint64_t lock_wait_secs);
  explicit MigrationLock(infra::pg::PooledConnection conn) : conn_(std::move(conn)) {}

  std::optional<infra::pg::PooledConnection> conn_;
};

// Takes the lock, trying every 500 ms for up to `lock_wait_secs`. Also used by the first-owner
// bootstrap, so that it runs under the same lock as the migrations.
boost::asio::awaitable<std::expected<MigrationLock, StartupError>> acquire_migration_lock(
    infra::pg::Pool& pool, std::uint64_t lock_wait_secs);

// The SHA-384 digest of a migration's SQL, as recorded when it is applied.
std::array<std::uint8_t, 48> migration_checksum(std::string_view sql);

// The runner, on a connection of the caller's: records applied migrations in
// public._kestro_migrations, refuses to run when a recorded migration failed, is missing from
// `migrations` or changed since, then applies the others in ascending version order, each in
// its own transaction. Serialises with itself through an advisory lock keyed on the database's
// name. The error is a sentence naming the migration at fault.
boost::asio::awaitable<std::expected<void, std::string>> run_migrations(
    infra::pg::PooledConnection& conn, std::span<const EmbeddedMigration> migrations);

// The start-up step: nothing when `migrate_on_boot` is off, else the lock, the runner on a
// second connection pinned to search_path public, and the unlock. Uses two connections of
// `pool`, both closed afterwards. Errors carry the step's context; start-up adds
// "migrate-on-start" on top.
boost::asio::awaitable<std::expected<MigrationOutcome, StartupError>> migrate_on_start(
    infra::pg::Pool& pool, bool migrate_on_boot, std::uint64_t lock_wait_secs,
    std::span<const EmbeddedMigration> migrations);

}  // namespace kestro::server
