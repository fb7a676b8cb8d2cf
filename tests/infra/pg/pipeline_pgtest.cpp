// Several statements in one round trip: results in order, all or nothing.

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
namespace pipeline_pgtest {
namespace {

namespace asio = boost::asio;
using testing::make_pool;
using testing::options_for;
using testing_support::run_blocking;

// Only kInsert and kSum are named. Their common prefix test_pipe_ is what the
// pg_prepared_statements count looks for.
constexpr Statement kCreate{
    .sql = "CREATE TABLE logs (id text CONSTRAINT logs_pkey PRIMARY KEY, n int8 NOT NULL)"};
constexpr Statement kInsert{.name = "test_pipe_insert",
                            .sql = "INSERT INTO logs (id, n) VALUES ($1, $2)"};
constexpr Statement kSum{.name = "test_pipe_sum",
                         .sql = "SELECT count(*) AS rows, coalesce(sum(n), 0)::int8 AS total "
                                "FROM logs WHERE id = ANY($1)"};

// A failed query is recorded and yields -1, so the caller's comparison also fails.
asio::awaitable<std::int64_t> rows_with(Pool& pool, std::vector<std::string> ids) {
  auto row = co_await pool.query_one(kSum, ids);
  if (!row) {
    ADD_FAILURE() << row.error().describe();
    co_return -1;
  }
  co_return row->get<std::int64_t>("rows").value_or(-1);
}

asio::awaitable<void> batches(std::string url) {
  auto options = options_for(url);
  // One connection means the later pg_prepared_statements query runs in the same session that
  // prepared the statements, and stats().open can only be 1.
  options.max_connections = 1;
  Pool pool = co_await make_pool(options);
  auto created = co_await pool.execute(kCreate);
  KESTRO_CO_ASSERT(created.has_value()) << created.error().describe();

  const std::vector<std::string> ids{"a", "b"};
  Pipeline good;
  // Results come back in the order the statements were added. The sum over a and b is 2 + 3 = 5.
  good.add(kInsert, "a", std::int64_t{2}).add(kInsert, "b", std::int64_t{3}).add(kSum, ids);
  auto results = co_await pool.run_pipeline(std::move(good));
  KESTRO_CO_ASSERT(results.has_value()) << results.error().describe();
  KESTRO_CO_ASSERT(results->size() == 3u);
  EXPECT_EQ((*results)[0].affected(), 1u);
  EXPECT_EQ((*results)[1].affected(), 1u);
  EXPECT_EQ((*results)[2].front().get<std::int64_t>("total").value_or(0), 5);

  // A failure in the middle undoes the statements before it and skips those after it.
  Pipeline bad;
  // The second insert reuses "a" and breaks logs_pkey. The insert of "c" is undone and "d" never
  // runs, so counting c and d gives 0.
  bad.add(kInsert, "c", std::int64_t{1})
      .add(kInsert, "a", std::int64_t{9})
      .add(kInsert, "d", std::int64_t{1});
  auto failed = co_await pool.run_pipeline(std::move(bad));
  KESTRO_CO_ASSERT(!failed.has_value());
  EXPECT_EQ(failed.error().sqlstate, "23505");
  EXPECT_EQ(failed.error().constraint, "logs_pkey");
  const std::vector<std::string> later{"c", "d"};
  EXPECT_EQ(co_await rows_with(pool, later), 0);

  // The connection survived, and the statements prepared in a batch stay prepared.
  EXPECT_EQ(pool.stats().open, 1u);
  auto prepared = co_await pool.query_one(Statement{
      .sql = "SELECT count(*) AS n FROM pg_prepared_statements WHERE name LIKE 'test_pipe_%'"});
  // Both named statements count here, kInsert and kSum, even after the failed batch.
  EXPECT_EQ(prepared->get<std::int64_t>("n").value_or(0), 2);
  Pipeline empty;
  auto nothing = co_await pool.run_pipeline(std::move(empty));
  // An empty batch is a success with no results, not an error.
  EXPECT_TRUE(nothing.has_value() && nothing->empty());
}

TEST(PgPipeline, ResultsInOrderAndAFailureUndoesTheBatch) {
  run_blocking(batches(testing_support::create_scratch_database()));
}

asio::awaitable<void> inside_transaction(std::string url) {
  Pool pool = co_await make_pool(options_for(url));
  auto created = co_await pool.execute(kCreate);
  KESTRO_CO_ASSERT(created.has_value());
  {
    auto tx = co_await pool.begin();
    KESTRO_CO_ASSERT(tx.has_value());
    Pipeline batch;
    batch.add(kInsert, "x", std::int64_t{1}).add(kInsert, "y", std::int64_t{1});
    // Inside a transaction the batch joins it, so the rollback removes x and y. The count below,
    // run outside the transaction, finds 0.
    auto results = co_await tx->run_pipeline(std::move(batch));
    EXPECT_TRUE(results.has_value());
    auto rolled = co_await tx->rollback();
    EXPECT_TRUE(rolled.has_value());
  }
  const std::vector<std::string> ids{"x", "y"};
  EXPECT_EQ(co_await rows_with(pool, ids), 0);
}

TEST(PgPipeline, BatchInsideATransactionFollowsIt) {
  run_blocking(inside_transaction(testing_support::create_scratch_database()));
}

}  // namespace
}  // namespace pipeline_pgtest
}  // namespace kestro::infra::pg
