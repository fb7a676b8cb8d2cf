// The pool against a real server: lazy, bounded, fair, and it never hands out a connection
// that is dead or in an unknown state.

#include <atomic>
#include <cstdint>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "infra/pg/pg_fixture.hpp"
#include "infra/pg/pool.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"
#include "support/test_env.hpp"

namespace kestro::infra::pg {
namespace pool_pgtest {
namespace {

namespace asio = boost::asio;
using testing::database_name;
using testing::make_pool;
using testing::options_for;
using testing::server_connections;
using testing_support::run_blocking;
using namespace std::chrono_literals;

constexpr Statement kPid{.name = "test_pool_pid", .sql = "SELECT pg_backend_pid() AS pid"};
constexpr Statement kTerminate{.sql = "SELECT pg_terminate_backend($1, 5000) AS done"};

// Rethrows a spawned test coroutine's exception out of io_context::run().
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// Lets every other ready coroutine on this single-threaded context run.
asio::awaitable<void> yield() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

asio::awaitable<std::int32_t> backend_pid(Pool& pool) {
  auto row = co_await pool.query_one(kPid);
  if (!row) {
    ADD_FAILURE() << row.error().describe();
    co_return -1;
  }
  co_return row->get<std::int32_t>("pid").value_or(-1);
}

// Acquires with `timeout` of our own: the timer cancels the acquisition if it is still
// waiting. True when a connection came.
asio::awaitable<bool> acquire_within(Pool& pool, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(timeout);
  auto raced = co_await (pool.acquire() || timer.async_wait(asio::use_awaitable));
  co_return raced.index() == 0 && std::get<0>(raced).has_value();
}

asio::awaitable<void> lazy_and_bounded(std::string url) {
  Pool admin = co_await make_pool(options_for(testing_support::test_database_url()));
  Pool pool = co_await make_pool(options_for(url));
  EXPECT_EQ(pool.stats().open, 0u);
  EXPECT_EQ(co_await server_connections(admin, database_name(url)), 0);

  std::vector<PooledConnection> held;
  for (int i = 0; i < 10; ++i) {
    auto lease = co_await pool.acquire();
    KESTRO_CO_ASSERT(lease.has_value()) << lease.error().describe();
    held.push_back(std::move(*lease));
  }
  EXPECT_EQ(pool.stats().open, 10u);
  EXPECT_EQ(co_await server_connections(admin, database_name(url)), 10);

  // The eleventh waits; abandoning the wait leaves no trace in the queue.
  EXPECT_FALSE(co_await acquire_within(pool, 100ms)) << "an eleventh connection was opened";
  EXPECT_EQ(pool.stats().waiting, 0u);
  EXPECT_EQ(pool.stats().open, 10u);

  // A returned connection is reused, not replaced.
  const int pid = held.back().backend_pid();
  held.pop_back();
  auto again = co_await pool.acquire();
  KESTRO_CO_ASSERT(again.has_value()) << again.error().describe();
  EXPECT_EQ(again->backend_pid(), pid);
  EXPECT_EQ(pool.stats().open, 10u);
  EXPECT_EQ(co_await server_connections(admin, database_name(url)), 10);
}

TEST(PgPool, OpensNothingUntilUsedAndNeverMoreThanTen) {
  run_blocking(lazy_and_bounded(testing_support::create_scratch_database()));
}

asio::awaitable<void> queued_acquirer(Pool& pool, int index, std::vector<int>& order) {
  auto lease = co_await pool.acquire();
  if (!lease) {
    ADD_FAILURE() << "waiter " << index << ": " << lease.error().describe();
    co_return;
  }
  auto rows = co_await lease->query(kPid);
  EXPECT_TRUE(rows.has_value());
  order.push_back(index);
}

asio::awaitable<void> fifo(std::string url) {
  auto options = options_for(url);
  options.max_connections = 1;
  Pool pool = co_await make_pool(options);
  auto holder = co_await pool.acquire();
  KESTRO_CO_ASSERT(holder.has_value()) << holder.error().describe();

  auto executor = co_await asio::this_coro::executor;
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) asio::co_spawn(executor, queued_acquirer(pool, i, order), rethrow);
  while (pool.stats().waiting < 4) co_await yield();

  holder = std::unexpected(DbFailure::no_rows());  // gives the connection back
  while (order.size() < 4) co_await yield();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pool.stats().open, 1u);
}

TEST(PgPool, WaitersAreServedInArrivalOrder) {
  run_blocking(fifo(testing_support::test_database_url()));
}

asio::awaitable<void> dead_idle_connection(std::string url) {
  Pool admin = co_await make_pool(options_for(url));
  auto options = options_for(url);
  options.max_connections = 1;
  Pool pool = co_await make_pool(options);
  const std::int32_t first = co_await backend_pid(pool);
  auto killed = co_await admin.query_one(kTerminate, first);
  KESTRO_CO_ASSERT(killed && killed->get<bool>("done") == true);

  // The idle connection is dead; the pool notices before handing it out.
  const std::int32_t second = co_await backend_pid(pool);
  EXPECT_NE(second, -1);
  EXPECT_NE(second, first);
  EXPECT_EQ(pool.stats().open, 1u);
}

TEST(PgPool, DeadIdleConnectionIsReplacedBeforeHandOut) {
  run_blocking(dead_idle_connection(testing_support::test_database_url()));
}

asio::awaitable<void> dies_in_use(std::string url) {
  Pool pool = co_await make_pool(options_for(url));
  auto suicide = co_await pool.query(Statement{.sql = "SELECT pg_terminate_backend(pg_backend_pid())"});
  KESTRO_CO_ASSERT(!suicide.has_value());
  EXPECT_EQ(pool.stats().open, 0u) << "a broken connection went back to the pool";
  EXPECT_NE(co_await backend_pid(pool), -1);
}

TEST(PgPool, ConnectionThatFailsInUseIsDiscarded) {
  run_blocking(dies_in_use(testing_support::test_database_url()));
}

// The descriptors this process has open.
std::set<int> open_descriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

std::set<int> minus(const std::set<int>& a, const std::set<int>& b) {
  std::set<int> out;
  std::ranges::set_difference(a, b, std::inserter(out, out.end()));
  return out;
}

asio::awaitable<void> reused_descriptor(std::string url) {
  using namespace asio::experimental::awaitable_operators;
  Pool admin = co_await make_pool(options_for(url));
  Pool first = co_await make_pool(options_for(url));
  Pool second = co_await make_pool(options_for(url));
  EXPECT_NE(co_await backend_pid(admin), -1);

  auto lease = co_await first.acquire();
  KESTRO_CO_ASSERT(lease.has_value());
  auto pid_row = co_await lease->query_one(kPid);
  KESTRO_CO_ASSERT(pid_row.has_value());
  const std::int32_t pid = pid_row->get<std::int32_t>("pid").value_or(-1);
  auto killed = co_await admin.query_one(kTerminate, pid);
  KESTRO_CO_ASSERT(killed.has_value());

  // libpq closes its own descriptor once it sees the connection gone; the lease still lives.
  const std::set<int> before = open_descriptors();
  std::set<int> after = before;
  for (int i = 0; i < 3 && after == before; ++i) {
    auto failed = co_await lease->query_one(kPid);
    EXPECT_FALSE(failed.has_value());
    after = open_descriptors();
  }
  const std::set<int> gone = minus(before, after);
  KESTRO_CO_ASSERT(gone.size() == 1u) << "libpq did not close its socket";

  // The next socket opened takes the number libpq let go of.
  EXPECT_NE(co_await backend_pid(second), -1);
  KESTRO_CO_ASSERT(minus(open_descriptors(), after).contains(*gone.begin()))
      << "the freed number was not reused";

  // The broken lease goes; then the reused number's connection must still be served.
  { auto dropped = std::move(*lease); }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(20s);
  auto raced = co_await (second.query_one(kPid) || timer.async_wait(asio::use_awaitable));
  EXPECT_EQ(raced.index(), 0u) << "a query on the reused descriptor never woke";
}

// A connection that libpq closed by itself lets go of its descriptor's number, which the next
// socket takes; dropping the broken connection must leave that socket's readiness alone.
TEST(PgPool, ADroppedBrokenConnectionLeavesASocketThatReusedItsNumberWorking) {
  run_blocking(reused_descriptor(testing_support::test_database_url()));
}

asio::awaitable<void> cancelled_mid_statement(std::string url) {
  using namespace asio::experimental::awaitable_operators;
  Pool admin = co_await make_pool(options_for(url));
  Pool pool = co_await make_pool(options_for(url));
  constexpr Statement kLock{.sql = "SELECT pg_advisory_lock(7401)"};
  constexpr Statement kUnlock{.sql = "SELECT pg_advisory_unlock(7401)"};
  // Connected first, so the race below interrupts the statement and not the connect.
  EXPECT_NE(co_await backend_pid(pool), -1);
  auto admin_lease = co_await admin.acquire();
  KESTRO_CO_ASSERT(admin_lease.has_value());
  auto locked = co_await admin_lease->query(kLock);
  KESTRO_CO_ASSERT(locked.has_value());

  // The statement blocks on the lock; the timer wins and cancels it midway.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(50ms);
  auto raced = co_await (pool.query(kLock) || timer.async_wait(asio::use_awaitable));
  EXPECT_EQ(raced.index(), 1u);
  EXPECT_EQ(pool.stats().open, 0u) << "a connection with a statement in flight was kept";

  auto unlocked = co_await admin_lease->query(kUnlock);
  EXPECT_TRUE(unlocked.has_value());
  EXPECT_NE(co_await backend_pid(pool), -1);
}

TEST(PgPool, StatementCancelledMidwayClosesItsConnection) {
  run_blocking(cancelled_mid_statement(testing_support::test_database_url()));
}

asio::awaitable<void> times_out(PoolOptions options) {
  options.acquire_timeout = 300ms;
  Pool pool = co_await make_pool(options);
  auto rows = co_await pool.query(kPid);
  KESTRO_CO_ASSERT(!rows.has_value());
  EXPECT_EQ(rows.error().kind, DbFailure::Kind::PoolTimeout) << rows.error().describe();
  EXPECT_EQ(pool.stats().open, 0u);
  EXPECT_EQ(pool.stats().waiting, 0u);
}

// A TCP listener that never accepts: connects complete in the kernel's backlog, and the
// server's answer never comes.
struct SilentServer {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string url() const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
           "/kestro_test?sslmode=disable&gssencmode=disable";
  }
};

TEST(PgPool, AcquireFailsWithPoolTimeoutAfterTheAcquireTimeout) {
  struct Case {
    std::string name;
    std::string url;
    std::uint32_t max_connections;
  };
  SilentServer silent;
  const std::vector<Case> cases = {
      // Port 1 on loopback: nothing listens there.
      {"connection refused", "postgresql://postgres@127.0.0.1:1/kestro_test", 10},
      {"server never answers", silent.url(), 10},
      {"no connection may open", testing_support::test_database_url(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = options_for(c.url);
    options.max_connections = c.max_connections;
    run_blocking(times_out(options));
  }
}

asio::awaitable<void> cancelled_while_connecting(std::string url) {
  Pool pool = co_await make_pool(options_for(url));
  EXPECT_FALSE(co_await acquire_within(pool, 100ms));
  EXPECT_EQ(pool.stats().open, 0u) << "the slot of an abandoned connect was kept";
}

TEST(PgPool, AcquireAbandonedWhileConnectingGivesItsSlotBack) {
  SilentServer silent;
  run_blocking(cancelled_while_connecting(silent.url()));
}

asio::awaitable<void> prepared_once(std::string url) {
  auto options = options_for(url);
  options.max_connections = 1;
  Pool pool = co_await make_pool(options);
  constexpr Statement kDouble{.name = "test_prepared_once", .sql = "SELECT $1 * 2 AS v"};
  for (std::int64_t i = 1; i <= 3; ++i) {
    auto row = co_await pool.query_one(kDouble, i);
    EXPECT_EQ(row->get<std::int64_t>("v").value_or(0), 2 * i);
  }
  auto count = co_await pool.query_one(Statement{
      .sql = "SELECT count(*) AS n FROM pg_prepared_statements WHERE name = 'test_prepared_once'"});
  EXPECT_EQ(count->get<std::int64_t>("n").value_or(0), 1);

  // The same name for other SQL is refused, not silently answered by the first statement.
  constexpr Statement kClash{.name = "test_prepared_once", .sql = "SELECT $1 * 3 AS v"};
  auto clash = co_await pool.query_one(kClash, std::int64_t{1});
  KESTRO_CO_ASSERT(!clash.has_value());
  EXPECT_EQ(clash.error().kind, DbFailure::Kind::Other);
  auto after = co_await pool.query_one(kDouble, std::int64_t{5});
  EXPECT_EQ(after->get<std::int64_t>("v").value_or(0), 10);
}

TEST(PgPool, NamedStatementsArePreparedOncePerConnection) {
  run_blocking(prepared_once(testing_support::test_database_url()));
}

asio::awaitable<void> replaced_by_limits(std::string url) {
  struct Case {
    std::string name;
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds max_lifetime;
    std::uint32_t min_connections;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"within limits", 10min, 30min, 0, true},
      {"idle time-out over", 0ms, 30min, 0, false},
      {"idle time-out over but within the minimum", 0ms, 30min, 1, true},
      {"lifetime over", 10min, 0ms, 0, false},
      {"lifetime over within the minimum", 10min, 0ms, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = options_for(url);
    options.idle_timeout = c.idle_timeout;
    options.max_lifetime = c.max_lifetime;
    options.min_connections = c.min_connections;
    Pool pool = co_await make_pool(options);
    const auto first = co_await backend_pid(pool);
    const auto second = co_await backend_pid(pool);
    EXPECT_EQ(first == second, c.reused);
    EXPECT_LE(pool.stats().open, 1u);
  }
}

TEST(PgPool, IdleTimeoutAndLifetimeRetireConnections) {
  run_blocking(replaced_by_limits(testing_support::test_database_url()));
}

asio::awaitable<void> waiter_of_closed_pool(Pool& pool, DbFailure::Kind& outcome) {
  auto lease = co_await pool.acquire();
  outcome = lease ? DbFailure::Kind::NoRows : lease.error().kind;
}

asio::awaitable<void> closing(std::string url) {
  auto options = options_for(url);
  options.max_connections = 1;
  Pool pool = co_await make_pool(options);
  auto holder = co_await pool.acquire();
  KESTRO_CO_ASSERT(holder.has_value());
  DbFailure::Kind outcome = DbFailure::Kind::NoRows;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, waiter_of_closed_pool(pool, outcome), rethrow);
  while (pool.stats().waiting < 1) co_await yield();

  pool.close();
  while (outcome == DbFailure::Kind::NoRows) co_await yield();
  EXPECT_EQ(outcome, DbFailure::Kind::PoolClosed);
  auto later = co_await pool.acquire();
  EXPECT_EQ(later.error().kind, DbFailure::Kind::PoolClosed);
  holder = std::unexpected(DbFailure::no_rows());
  EXPECT_EQ(pool.stats().open, 0u);
}

TEST(PgPool, CloseFailsWaitersAndClosesReturnedConnections) {
  run_blocking(closing(testing_support::test_database_url()));
}

asio::awaitable<std::int64_t> worker(Pool& pool, std::int64_t seed, int rounds) {
  constexpr Statement kAdd{.name = "test_pool_add", .sql = "SELECT $1 + $2 AS v"};
  std::int64_t sum = 0;
  for (int i = 0; i < rounds; ++i) {
    auto row = co_await pool.query_one(kAdd, seed, std::int64_t{i});
    if (!row) {
      ADD_FAILURE() << row.error().describe();
      co_return -1;
    }
    sum += row->get<std::int64_t>("v").value_or(0);
  }
  co_return sum;
}

TEST(PgPool, ManyCallersOnManyThreadsShareTenConnections) {
  asio::io_context ioc(4);
  Pool pool(ioc.get_executor(), options_for(testing_support::test_database_url()));
  constexpr int kCallers = 64;
  constexpr int kRounds = 20;
  std::vector<std::future<std::int64_t>> results;
  for (int c = 0; c < kCallers; ++c) {
    results.push_back(asio::co_spawn(ioc, worker(pool, c * 1000, kRounds), asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&ioc] { ioc.run(); });
  for (int c = 0; c < kCallers; ++c) {
    // sum over i of (seed + i)
    EXPECT_EQ(results[static_cast<std::size_t>(c)].get(),
              std::int64_t{c} * 1000 * kRounds + kRounds * (kRounds - 1) / 2);
  }
  EXPECT_LE(pool.stats().open, 10u);
  EXPECT_EQ(pool.stats().waiting, 0u);
  pool.close();  // the reaper's timer would keep run() going
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace pool_pgtest
}  // namespace kestro::infra::pg
