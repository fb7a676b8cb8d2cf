#pragma once

// One libpq connection in non-blocking mode, driven by Asio readiness on its socket: no thread
// waits on the server. Used by one coroutine at a time (the pool lends it out whole); only the
// pool and its leases use this class directly.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "infra/pg/db_failure.hpp"
#include "infra/pg/handles.hpp"
#include "infra/pg/params.hpp"
#include "infra/pg/pipeline.hpp"
#include "infra/pg/rows.hpp"
#include "infra/pg/statement.hpp"
#include "infra/pg/tcp_timeouts.hpp"

namespace kestro::infra::pg {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  template <typename T>
  using Result = boost::asio::awaitable<std::expected<T, DbFailure>>;

  // Connects to `conninfo` (a postgres:// URL) before `deadline`, with `tcp` as defaults the
  // URL's own keywords override. Settings libpq refuses outright fail as Configuration; a server
  // that cannot be reached fails as Io.
  static Result<std::unique_ptr<Connection>> open(boost::asio::any_io_executor executor,
                                                  std::string conninfo, TcpTimeouts tcp,
                                                  Clock::time_point deadline);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // One statement; named ones are prepared here on first use.
  Result<Rows> run(Statement statement, const Params& params);
  // Several statements in one round trip, one Rows each in order.
  Result<std::vector<Rows>> run_batch(const Pipeline& batch);
  // SQL text with any number of statements, through the simple protocol (migrations).
  Result<void> run_script(std::string_view sql);
  // A round trip with an empty query, bounded by `deadline`.
  Result<void> ping(Clock::time_point deadline);

  // False when the idle socket has input waiting: a notice of termination or a closed peer.
  // Costs one poll(2), no round trip.
  bool socket_quiet() const;
  // Connected, not poisoned by a failed or interrupted operation, and no statement in flight.
  bool is_healthy() const;
  // Healthy and outside any transaction block.
  bool is_idle() const;
  // Healthy but inside a transaction block (open or failed).
  bool in_transaction() const;
  int backend_pid() const;
  // True from the moment a batch's Sync has gone out until its outcome is read: a batch cut off
  // then may have committed.
  bool commit_in_doubt() const { return commit_in_doubt_; }
  // libpq's socket, to read its options from outside.
  int socket_descriptor() const { return PQsocket(conn_.get()); }

  Clock::time_point created_at() const { return created_at_; }
  Clock::time_point last_used() const { return last_used_; }
  void touch() { last_used_ = Clock::now(); }

 private:
  struct Prepared {
    std::string sql;
    std::vector<Oid> types;
  };

  Connection(boost::asio::any_io_executor executor, PgConnHandle conn);

  Result<void> connect_steps();
  // Races the deadline: call it from a strand (a pool batch with a deadline runs on one).
  Result<void> connect(Clock::time_point deadline);
  void rebind_socket();
  void unbind_socket();
  Result<void> flush();
  Result<void> wait_readable();
  // The next result, or null at the end of the current command's results.
  Result<PgResult> next_result();
  // Reads one command's results up to its terminating null; keeps the last rows.
  Result<Rows> collect(bool allow_empty_query);
  DbFailure send_failure();
  DbFailure result_failure(const PGresult* result);
  // `failure`, marked as coming after the commit went out while that is so.
  DbFailure after_send(DbFailure failure) const;
  // Ends the connection so that nothing more reaches the server: the rest of a half-sent batch
  // (its Sync would commit it) is dropped, and the peer gets a reset instead of a goodbye.
  void abort_socket();
  // Checks a cached preparation against this statement: false means send a Prepare first.
  std::expected<bool, DbFailure> check_prepared(Statement statement, const Params& params) const;

  PgConnHandle conn_;
  // A copy of libpq's socket descriptor (see rebind_socket), and which socket it is.
  boost::asio::posix::stream_descriptor socket_;
  dev_t bound_dev_ = 0;
  ino_t bound_ino_ = 0;
  std::map<std::string, Prepared, std::less<>> prepared_;
  // Set while an operation is in flight and left set when one fails midway: a connection whose
  // protocol state we cannot vouch for is closed, never reused.
  bool poisoned_ = false;
  bool commit_in_doubt_ = false;
  Clock::time_point created_at_;
  Clock::time_point last_used_;
};

}  // namespace kestro::infra::pg
