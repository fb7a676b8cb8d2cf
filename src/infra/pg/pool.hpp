#pragma once

// The shared PostgreSQL pool: at most `max_connections` connections, none opened before the
// first acquisition, handed out one coroutine at a time.
//
//   auto rows = co_await pool_.query(kFindByPrefix, prefix);        // lend, run, give back
//   auto tx = co_await pool_.begin();                               // one connection, BEGIN
//   auto r = co_await tx->execute(kUpdate, id);                     // early return: rolled back
//   auto done = co_await tx->commit();
//
// Acquirers queue in arrival order up to the acquire time-out. A lent connection comes back
// when its lease dies: reused when idle and sound, rolled back first when left inside a
// transaction, closed when its state is unknown (a failure or cancellation midway, a broken
// socket) or its lifetime is over. Idle connections close after the idle time-out.
//
// Pool is a cheap shared handle: copies share one pool. close() it, or drop every handle, before
// its io_context is destroyed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "infra/pg/db_failure.hpp"
#include "infra/pg/params.hpp"
#include "infra/pg/pipeline.hpp"
#include "infra/pg/rows.hpp"
#include "infra/pg/statement.hpp"
#include "infra/pg/tcp_timeouts.hpp"

namespace kestro::infra::pg {

class Connection;
struct PoolShared;

template <typename T>
using DbResult = boost::asio::awaitable<std::expected<T, DbFailure>>;

struct PoolOptions {
  // postgres:// or postgresql:// URL (user, password, host, port, database, options).
  std::string url;
  std::uint32_t max_connections = 10;
  // Idle connections beyond this many close after `idle_timeout`; none is opened in advance.
  std::uint32_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
  // Test an idle connection before handing it out. One idle for less than `liveness_window`
  // gets a local socket check (no round trip) and a full round trip only when input is waiting
  // on it; an older one always gets the round trip.
  bool test_before_acquire = true;
  std::chrono::milliseconds liveness_window{500};
  // Acquisitions slower than this are logged as a warning.
  std::chrono::milliseconds slow_acquire_threshold{2'000};
  // Bounds how long a lent connection waits on a silent server; the URL may override each.
  TcpTimeouts tcp;
};

struct PoolStats {
  std::uint32_t open = 0;     // connected, connecting, lent, idle or rolling back
  std::uint32_t idle = 0;
  std::uint32_t waiting = 0;  // acquirers queued for a connection
};

namespace detail {
DbResult<Row> first_row(DbResult<Rows> rows);
DbResult<std::optional<Row>> optional_row(DbResult<Rows> rows);
DbResult<std::uint64_t> affected_rows(DbResult<Rows> rows);
}  // namespace detail

// Statement helpers shared by the pool, a lease and a transaction. `Self` provides
// run(Statement, Params) and run_batch(Pipeline).
template <typename Self>
class StatementRunner {
 public:
  // Every row.
  template <typename... Ts>
  DbResult<Rows> query(Statement statement, const Ts&... values) {
    return self().run(statement, make_params(values...));
  }
  // The first row; no row fails as DbFailure::Kind::NoRows.
  template <typename... Ts>
  DbResult<Row> query_one(Statement statement, const Ts&... values) {
    return detail::first_row(self().run(statement, make_params(values...)));
  }
  // The first row, or nullopt.
  template <typename... Ts>
  DbResult<std::optional<Row>> query_optional(Statement statement, const Ts&... values) {
    return detail::optional_row(self().run(statement, make_params(values...)));
  }
  // The number of rows the statement inserted, updated, deleted or returned.
  template <typename... Ts>
  DbResult<std::uint64_t> execute(Statement statement, const Ts&... values) {
    return detail::affected_rows(self().run(statement, make_params(values...)));
  }
  // The batch's statements in one round trip; one Rows per statement, in order.
  DbResult<std::vector<Rows>> run_pipeline(Pipeline batch) {
    return self().run_batch(std::move(batch));
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// One connection lent by the pool until this lease dies.
class PooledConnection : public StatementRunner<PooledConnection> {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  DbResult<Rows> run(Statement statement, Params params);
  DbResult<std::vector<Rows>> run_batch(Pipeline batch);
  // SQL text holding any number of statements, without parameters (simple protocol).
  DbResult<void> run_script(std::string sql);

  // Close the connection when the lease dies instead of returning it: for a session whose
  // state was changed (search_path, a session-level advisory lock).
  void close_on_release() { close_on_release_ = true; }
  int backend_pid() const;
  // The connection's socket, to read its options from outside; the lease still owns it.
  int socket_descriptor() const;

 private:
  friend struct PoolShared;
  friend class Transaction;
  PooledConnection(std::shared_ptr<PoolShared> pool, std::unique_ptr<Connection> conn);

  std::shared_ptr<PoolShared> pool_;
  std::unique_ptr<Connection> conn_;
  bool close_on_release_ = false;
};

// An open transaction on one lent connection. Unless commit() or rollback() finished it, it
// is rolled back when it dies, before its connection serves anyone else.
class Transaction : public StatementRunner<Transaction> {
 public:
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;
  ~Transaction() = default;

  DbResult<Rows> run(Statement statement, Params params);
  DbResult<std::vector<Rows>> run_batch(Pipeline batch);
  // A COMMIT the server turned into a rollback (a statement had failed) is a failure.
  DbResult<void> commit();
  DbResult<void> rollback();

 private:
  friend struct PoolShared;
  explicit Transaction(PooledConnection conn) : conn_(std::move(conn)) {}

  PooledConnection conn_;
  bool finished_ = false;
};

class Pool : public StatementRunner<Pool> {
 public:
  // Connects nothing; the first acquisition opens the first connection.
  Pool(boost::asio::any_io_executor executor, PoolOptions options);

  DbResult<PooledConnection> acquire();
  DbResult<Transaction> begin();
  DbResult<Rows> run(Statement statement, Params params);
  DbResult<std::vector<Rows>> run_batch(Pipeline batch);
  // The same, waiting for a connection included, cut off at `deadline` (a cut connection is
  // closed, never reused): Kind::Deadline, marked commit_unknown when the batch's Sync had gone
  // out.
  DbResult<std::vector<Rows>> run_batch_until(Pipeline batch,
                                              std::chrono::steady_clock::time_point deadline);

  PoolStats stats() const;
  const PoolOptions& options() const;
  // Closes idle connections, fails waiting acquirers with PoolClosed and closes the lent ones
  // as they come back.
  void close();

 private:
  std::shared_ptr<PoolShared> shared_;
};

}  // namespace kestro::infra::pg
