// Transactions commit what they did, or leave nothing behind on every other way out, and their
// connection serves the next caller clean.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/pg/pg_fixture.hpp"
#include "infra/pg/pool.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"
#include "support/test_env.hpp"

namespace kestro::infra::pg {
namespace transaction_pgtest {
namespace {

namespace asio = boost::asio;
using testing::make_pool;
using testing::options_for;
using testing_support::run_blocking;

constexpr Statement kCreate{
    .sql = "CREATE TABLE items (id int8 PRIMARY KEY, qty int4 NOT NULL CHECK (qty >= 0))"};
constexpr Statement kInsert{.name = "test_tx_insert",
                            .sql = "INSERT INTO items (id, qty) VALUES ($1, $2)"};
constexpr Statement kCount{.name = "test_tx_count",
                           .sql = "SELECT count(*) AS n FROM items WHERE id = $1"};
constexpr Statement kPid{.name = "test_tx_pid", .sql = "SELECT pg_backend_pid() AS pid"};
// Refused with 25P01 outside a transaction block, accepted inside one.
constexpr Statement kSavepoint{.sql = "SAVEPOINT probe"};

enum class Ending {
  Commit,
  Rollback,
  Dropped,               // early return without commit or rollback
  FailedThenCommit,      // a statement failed; the caller commits anyway
  FailedThenDropped,
};

struct Case {
  std::string name;
  Ending ending;
  bool row_kept;
};

// Inserts row `id` in a transaction and ends it as the case says; returns how commit() went,
// when it was called.
asio::awaitable<std::optional<bool>> run_case(Pool& pool, std::int64_t id, Ending ending) {
  auto tx = co_await pool.begin();
  if (!tx) {
    ADD_FAILURE() << tx.error().describe();
    co_return std::nullopt;
  }
  auto inserted = co_await tx->execute(kInsert, id, std::int32_t{1});
  EXPECT_EQ(inserted.value_or(0), 1u);
  if (ending == Ending::FailedThenCommit || ending == Ending::FailedThenDropped) {
    auto refused = co_await tx->execute(kInsert, id + 1, std::int32_t{-1});
    EXPECT_EQ(refused.error().sqlstate, "23514");
  }
  switch (ending) {
    case Ending::Commit:
    case Ending::FailedThenCommit: {
      auto committed = co_await tx->commit();
      co_return committed.has_value();
    }
    case Ending::Rollback: {
      auto rolled = co_await tx->rollback();
      EXPECT_TRUE(rolled.has_value());
      co_return std::nullopt;
    }
    case Ending::Dropped:
    case Ending::FailedThenDropped:
      co_return std::nullopt;
  }
  co_return std::nullopt;
}

asio::awaitable<void> endings(std::string url) {
  auto options = options_for(url);
  options.max_connections = 1;  // every step below shares the one connection
  Pool pool = co_await make_pool(options);
  auto created = co_await pool.execute(kCreate);
  KESTRO_CO_ASSERT(created.has_value()) << created.error().describe();
  auto pid = co_await pool.query_one(kPid);
  const auto first_pid = pid->get<std::int32_t>("pid").value_or(-1);

  const std::vector<Case> cases = {
      {"commit keeps the row", Ending::Commit, true},
      {"rollback drops it", Ending::Rollback, false},
      {"early return drops it", Ending::Dropped, false},
      {"commit after a failed statement is a failure", Ending::FailedThenCommit, false},
      {"early return after a failed statement", Ending::FailedThenDropped, false},
  };
  std::int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    id += 10;
    auto committed = co_await run_case(pool, id, c.ending);
    if (c.ending == Ending::FailedThenCommit) {
      EXPECT_EQ(committed, false);
    }
    if (c.ending == Ending::Commit) {
      EXPECT_EQ(committed, true);
    }

    auto count = co_await pool.query_one(kCount, id);
    KESTRO_CO_ASSERT(count.has_value()) << count.error().describe();
    EXPECT_EQ(count->get<std::int64_t>("n").value_or(-1), c.row_kept ? 1 : 0);
    // The same connection, kept and back outside any transaction.
    auto again = co_await pool.query_one(kPid);
    EXPECT_EQ(again->get<std::int32_t>("pid").value_or(-2), first_pid);
    auto outside = co_await pool.execute(kSavepoint);
    EXPECT_EQ(outside ? "" : outside.error().sqlstate, "25P01");
    EXPECT_EQ(pool.stats().open, 1u);
  }
}

TEST(PgTransaction, EveryEndingButCommitLeavesNothingAndTheConnectionClean) {
  run_blocking(endings(testing_support::create_scratch_database()));
}

asio::awaitable<void> abandoned_locks(std::string url) {
  Pool pool = co_await make_pool(options_for(url));
  auto created = co_await pool.execute(kCreate);
  KESTRO_CO_ASSERT(created.has_value());
  auto seeded = co_await pool.execute(kInsert, std::int64_t{1}, std::int32_t{5});
  KESTRO_CO_ASSERT(seeded.has_value());
  constexpr Statement kTake{.sql = "UPDATE items SET qty = qty - 1 WHERE id = 1"};
  {
    auto tx = co_await pool.begin();
    KESTRO_CO_ASSERT(tx.has_value());
    auto taken = co_await tx->execute(kTake);
    EXPECT_EQ(taken.value_or(0), 1u);
  }  // abandoned while holding the row lock

  // Another connection must get the row without waiting out the abandoned transaction.
  auto tx = co_await pool.begin();
  KESTRO_CO_ASSERT(tx.has_value());
  auto limit = co_await tx->execute(Statement{.sql = "SET LOCAL lock_timeout = '5s'"});
  EXPECT_TRUE(limit.has_value());
  auto taken = co_await tx->execute(kTake);
  EXPECT_TRUE(taken.has_value()) << taken.error().describe();
  auto committed = co_await tx->commit();
  EXPECT_TRUE(committed.has_value());
  auto qty = co_await pool.query_one(Statement{.sql = "SELECT qty FROM items WHERE id = 1"});
  EXPECT_EQ(qty->get<std::int32_t>("qty").value_or(-1), 4);
}

TEST(PgTransaction, AbandonedTransactionReleasesItsLocksPromptly) {
  run_blocking(abandoned_locks(testing_support::create_scratch_database()));
}

asio::awaitable<void> finished_is_final(std::string url) {
  Pool pool = co_await make_pool(options_for(url));
  auto tx = co_await pool.begin();
  KESTRO_CO_ASSERT(tx.has_value());
  auto committed = co_await tx->commit();
  EXPECT_TRUE(committed.has_value());
  auto after = co_await tx->query(kPid);
  EXPECT_EQ(after.error().kind, DbFailure::Kind::Other);
  auto twice = co_await tx->commit();
  EXPECT_FALSE(twice.has_value());
}

TEST(PgTransaction, FinishedTransactionRefusesFurtherStatements) {
  run_blocking(finished_is_final(testing_support::test_database_url()));
}

}  // namespace
}  // namespace transaction_pgtest
}  // namespace kestro::infra::pg
