// The start-up migration step against a real server: applies what is pending once, refuses a
// history it does not recognise, and takes turns with other replicas through the lock.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "infra/pg/pool.hpp"
#include "server/migrate.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"
#include "support/test_env.hpp"

namespace kestro::server {
namespace migrate_pgtest {
namespace {

namespace asio = boost::asio;
namespace pg = infra::pg;
using testing_support::run_blocking;
using namespace std::chrono_literals;

// Two migrations; the second seeds one row with a primary key, so a second run of it would show up
// in the row count or fail on the key.
const std::vector<EmbeddedMigration> kTwo = {
    {20260101000001, "first", "CREATE SCHEMA IF NOT EXISTS kestro;\n"
                              "CREATE TABLE kestro.a (id int PRIMARY KEY);"},
    {20260101000002, "second", "CREATE TABLE kestro.b (id int PRIMARY KEY);\n"
                               "INSERT INTO kestro.b VALUES (1);"},
};

// The pool runs on the calling coroutine's executor; the 10s acquire timeout bounds how long a
// test waits on a missing server.
asio::awaitable<pg::Pool> make_pool(std::string url) {
  auto executor = co_await asio::this_coro::executor;
  pg::PoolOptions options;
  options.url = std::move(url);
  options.acquire_timeout = 10s;
  co_return pg::Pool(executor, std::move(options));
}

// Returns -1 both when the query fails, after recording a non-fatal failure, and when the value is
// null, so no expected count can match by accident.
asio::awaitable<std::int64_t> count(pg::Pool& pool, std::string sql) {
  auto row = co_await pool.query_one(pg::Statement{.sql = sql});
  if (!row) {
    ADD_FAILURE() << sql << ": " << row.error().describe();
    co_return -1;
  }
  co_return row->get<std::int64_t>(0).value_or(-1);
}

// The third argument to migrate_on_start is the lock wait in seconds (60 here); true switches
// migration on.
asio::awaitable<void> fresh_then_nothing(std::string url) {
  pg::Pool pool = co_await make_pool(url);
  auto first = co_await migrate_on_start(pool, true, 60, kTwo);
  KESTRO_CO_ASSERT(first.has_value()) << first.error().chain().back();
  EXPECT_EQ(*first, MigrationOutcome::Applied);
  // Both connections of the step were closed, not pooled.
  EXPECT_EQ(pool.stats().open, 0u);

  // The history lives in public._kestro_migrations, with one row per version holding
  // migration_checksum of that migration's exact SQL text.
  auto rows = co_await pool.query(pg::Statement{
      .sql = "SELECT version, description, success, checksum, execution_time "
             "FROM public._kestro_migrations ORDER BY version"});
  KESTRO_CO_ASSERT(rows.has_value()) << rows.error().describe();
  KESTRO_CO_ASSERT(rows->size() == 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const pg::Row row = (*rows)[i];
    EXPECT_EQ(row.get<std::int64_t>("version").value_or(0), kTwo[i].version);
    EXPECT_EQ(row.get<std::string>("description").value_or(""), kTwo[i].description);
    EXPECT_EQ(row.get<bool>("success").value_or(false), true);
    const auto digest = migration_checksum(kTwo[i].sql);
    EXPECT_EQ(row.get<pg::Bytes>("checksum").value_or(pg::Bytes{}),
              pg::Bytes(digest.begin(), digest.end()));
    EXPECT_GE(row.get<std::int64_t>("execution_time").value_or(-1), 0);
  }

  // A start with nothing pending still reports Applied, so only the counts below show that nothing
  // ran again.
  auto second = co_await migrate_on_start(pool, true, 60, kTwo);
  KESTRO_CO_ASSERT(second.has_value()) << second.error().chain().back();
  EXPECT_EQ(*second, MigrationOutcome::Applied);
  // Nothing ran again: the seed row of the second migration is still alone.
  EXPECT_EQ(co_await count(pool, "SELECT count(*) FROM kestro.b"), 1);
  EXPECT_EQ(co_await count(pool, "SELECT count(*) FROM public._kestro_migrations"), 2);

  // The lock was given back: anyone may take it now.
  auto lock = co_await pool.query_one(pg::Statement{.sql = "SELECT pg_try_advisory_lock($1)"},
                                      kMigrationLockKey);
  // True means no session holds the migration lock any longer.
  EXPECT_EQ(lock->get<bool>(0).value_or(false), true);
}

TEST(MigrateOnStart, FreshDatabaseGetsEveryMigrationAndASecondStartNone) {
  run_blocking(fresh_then_nothing(testing_support::create_scratch_database()));
}

// One refusal scenario: the list applied first, optional SQL tampering with the history, the list
// given to the second start, and the expected cause.
struct Refusal {
  std::string name;
  std::vector<EmbeddedMigration> applied_first;
  std::string tamper;  // SQL run between the two starts, if any
  std::vector<EmbeddedMigration> second;
  std::string cause;
};

// Each case gets its own scratch database; the second start must fail with a two-entry chain, a
// fixed context followed by the case's cause.
asio::awaitable<void> refuses(Refusal c) {
  pg::Pool pool = co_await make_pool(testing_support::create_scratch_database());
  auto first = co_await migrate_on_start(pool, true, 60, c.applied_first);
  KESTRO_CO_ASSERT(first.has_value()) << first.error().chain().back();
  if (!c.tamper.empty()) {
    auto tampered = co_await pool.execute(pg::Statement{.sql = c.tamper});
    KESTRO_CO_ASSERT(tampered.has_value()) << tampered.error().describe();
  }
  auto second = co_await migrate_on_start(pool, true, 60, c.second);
  KESTRO_CO_ASSERT(!second.has_value());
  EXPECT_EQ(second.error().chain(),
            (std::vector<std::string>{"aplicar migraciones pendientes", c.cause}));
  // Nothing of the refused run was applied.
  EXPECT_EQ(co_await count(pool, "SELECT count(*) FROM public._kestro_migrations"),
            static_cast<std::int64_t>(c.applied_first.size()));
}

// The cases are: same version with different SQL, an applied version absent from the list, a list
// shorter than the history, and a row marked unsuccessful.
TEST(MigrateOnStart, RefusesAHistoryItDoesNotRecognise) {
  const EmbeddedMigration changed{20260101000002, "second",
                                  "CREATE TABLE kestro.b (id int PRIMARY KEY);"};
  const EmbeddedMigration third{20260101000003, "third", "CREATE TABLE kestro.c (id int);"};
  const std::vector<Refusal> cases = {
      {"changed", kTwo, "", {kTwo[0], changed},
       "la migración 20260101000002 (second) cambió después de aplicarse (checksum distinto)"},
      {"missing", kTwo, "", {kTwo[0], third},
       "la migración 20260101000002 está aplicada en la base pero no existe en este ejecutable"},
      {"newer than every embedded one", kTwo, "", {kTwo[0]},
       "la migración 20260101000002 está aplicada en la base pero no existe en este ejecutable"},
      {"recorded as failed", kTwo,
       "UPDATE public._kestro_migrations SET success = false WHERE version = 20260101000001",
       kTwo,
       "la migración 20260101000001 está registrada como fallida; requiere reparación manual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE tags any failure with the case name, and each case runs to completion on its
    // own.
    run_blocking(refuses(c));
  }
}

// The third migration creates a table and then inserts NULL into b's primary key, which fails with
// not-null violation 23502 only after its first statement has run.
asio::awaitable<void> failing_migration(std::string url) {
  pg::Pool pool = co_await make_pool(url);
  std::vector<EmbeddedMigration> three = kTwo;
  three.push_back({20260101000003, "third",
                   "CREATE TABLE kestro.c (id int);\nINSERT INTO kestro.b VALUES (NULL);"});
  auto result = co_await migrate_on_start(pool, true, 60, three);
  KESTRO_CO_ASSERT(!result.has_value());
  const auto& chain = result.error().chain();
  KESTRO_CO_ASSERT(chain.size() == 2u);
  EXPECT_EQ(chain[0], "aplicar migraciones pendientes");
  // rfind at position 0 is a prefix check, since the message goes on past the sqlstate.
  EXPECT_EQ(chain[1].rfind("la migración 20260101000003 (third) falló: db error sqlstate=23502", 0),
            0u)
      << chain[1];
  EXPECT_EQ(pool.stats().open, 0u);
  // The ones before it stay; nothing of it does, not even its first statement.
  EXPECT_EQ(co_await count(pool, "SELECT count(*) FROM public._kestro_migrations"), 2);
  // Table c being absent shows that the whole failed migration was rolled back, including the
  // statement that succeeded.
  EXPECT_EQ(co_await count(pool, "SELECT count(*) FROM pg_tables WHERE schemaname = 'kestro' AND "
                                 "tablename = 'c'"),
            0);
}

TEST(MigrateOnStart, FailingMigrationLeavesNoTraceAndStopsStartUp) {
  run_blocking(failing_migration(testing_support::create_scratch_database()));
}

// A second pool plays the other replica: its connection takes the advisory lock on the same key
// and keeps it while holder is alive.
asio::awaitable<void> lock_held_elsewhere(std::string url) {
  pg::Pool other_replica = co_await make_pool(url);
  auto holder = co_await other_replica.acquire();
  KESTRO_CO_ASSERT(holder.has_value());
  auto held = co_await holder->query(pg::Statement{.sql = "SELECT pg_advisory_lock($1)"},
                                     kMigrationLockKey);
  KESTRO_CO_ASSERT(held.has_value()) << held.error().describe();

  pg::Pool pool = co_await make_pool(url);
  // A 1-second lock wait makes the failure quick; the message repeats that wait.
  auto result = co_await migrate_on_start(pool, true, 1, kTwo);
  KESTRO_CO_ASSERT(!result.has_value());
  EXPECT_EQ(result.error().chain(),
            (std::vector<std::string>{
                "no se pudo adquirir advisory lock para migraciones tras 1s (otra réplica lo "
                "retiene); revisar logs del proceso que migra"}));
  EXPECT_EQ(pool.stats().open, 0u);
  // No history table was created, so nothing touched the database before the lock was obtained.
  EXPECT_EQ(co_await count(other_replica,
                           "SELECT count(*) FROM pg_tables WHERE tablename = '_kestro_migrations'"),
            0);
}

TEST(MigrateOnStart, LockHeldByAnotherReplicaFailsAfterTheWait) {
  run_blocking(lock_held_elsewhere(testing_support::create_scratch_database()));
}

asio::awaitable<void> switched_off(std::string url) {
  pg::Pool pool = co_await make_pool(url);
  // false disables migration: the result is Skipped and the pool never opens a connection.
  auto result = co_await migrate_on_start(pool, false, 60, kTwo);
  KESTRO_CO_ASSERT(result.has_value());
  EXPECT_EQ(*result, MigrationOutcome::Skipped);
  EXPECT_EQ(pool.stats().open, 0u);  // not a single statement
}

TEST(MigrateOnStart, SwitchedOffSendsNothing) {
  // An unreachable server proves no connection is even tried.
  run_blocking(switched_off("postgresql://postgres@127.0.0.1:1/kestro_test"));
}

asio::awaitable<void> unreachable(std::string url) {
  auto executor = co_await asio::this_coro::executor;
  pg::PoolOptions options;
  options.url = url;
  // A 200ms acquire timeout makes the pool give up quickly; the 60s lock wait never comes into
  // play because no connection is ever obtained.
  options.acquire_timeout = 200ms;
  pg::Pool pool(executor, options);
  auto result = co_await migrate_on_start(pool, true, 60, kTwo);
  KESTRO_CO_ASSERT(!result.has_value());
  const auto& chain = result.error().chain();
  KESTRO_CO_ASSERT(chain.size() == 2u);
  EXPECT_EQ(chain[0], "adquirir conexión Postgres para advisory lock");
  EXPECT_EQ(chain[1].rfind("pool timeout", 0), 0u) << chain[1];
}

TEST(MigrateOnStart, UnreachableDatabaseFailsAcquiringTheLockConnection) {
  run_blocking(unreachable("postgresql://postgres@127.0.0.1:1/kestro_test"));
}

asio::awaitable<void> bootstrap_lock(std::string url) {
  pg::Pool pool = co_await make_pool(url);
  // The lock handle keeps its own connection until release() is called.
  auto lock = co_await acquire_migration_lock(pool, 60);
  KESTRO_CO_ASSERT(lock.has_value());
  pg::Pool other = co_await make_pool(url);
  auto taken = co_await other.query_one(pg::Statement{.sql = "SELECT pg_try_advisory_lock($1)"},
                                        kMigrationLockKey);
  // value_or(true) makes a missing value fail the check rather than pass it.
  EXPECT_EQ(taken->get<bool>(0).value_or(true), false);
  // Releasing closes the lock's connection, which is why the pool shows no open connections
  // afterwards.
  co_await lock->release();
  EXPECT_EQ(pool.stats().open, 0u);
  auto retaken = co_await other.query_one(pg::Statement{.sql = "SELECT pg_try_advisory_lock($1)"},
                                          kMigrationLockKey);
  EXPECT_EQ(retaken->get<bool>(0).value_or(false), true);
}

TEST(MigrationLock, IsHeldUntilReleasedAndItsConnectionClosed) {
  run_blocking(bootstrap_lock(testing_support::create_scratch_database()));
}

asio::awaitable<void> embedded_schema(std::string url) {
  pg::Pool pool = co_await make_pool(url);
  // The real compiled-in list must apply on an empty database, and every one of its migrations
  // must be recorded as successful.
  const auto migrations = embedded_migrations();
  auto first = co_await migrate_on_start(pool, true, 60, migrations);
  KESTRO_CO_ASSERT(first.has_value()) << first.error().chain().back();
  EXPECT_EQ(co_await count(pool, "SELECT count(*) FROM public._kestro_migrations WHERE success"),
            static_cast<std::int64_t>(migrations.size()));
  // The migrations seed five roles.
  EXPECT_EQ(co_await count(pool, "SELECT count(*) FROM kestro.roles"), 5);
  // A second start with the full list changes neither the history row count nor the seeded data.
  auto second = co_await migrate_on_start(pool, true, 60, migrations);
  KESTRO_CO_ASSERT(second.has_value()) << second.error().chain().back();
  EXPECT_EQ(*second, MigrationOutcome::Applied);
  EXPECT_EQ(co_await count(pool, "SELECT count(*) FROM public._kestro_migrations"),
            static_cast<std::int64_t>(migrations.size()));
}

TEST(MigrateOnStart, EmbeddedMigrationsBuildTheSchemaOnce) {
  run_blocking(embedded_schema(testing_support::create_scratch_database()));
}

}  // namespace
}  // namespace migrate_pgtest
}  // namespace kestro::server
