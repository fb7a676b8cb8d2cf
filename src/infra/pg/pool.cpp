#include "infra/pg/pool.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/pg/connection.hpp"
#include "logging/log.hpp"
#include "runtime/on_strand.hpp"

namespace kestro::infra::pg {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Kind = DbFailure::Kind;

namespace pool_local {
namespace {

constexpr std::string_view kLogTarget = "kestro_infra::pg";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr Statement kBegin{.name = "kestro_tx_begin", .sql = "BEGIN"};
constexpr Statement kCommit{.name = "kestro_tx_commit", .sql = "COMMIT"};
constexpr Statement kRollback{.name = "kestro_tx_rollback", .sql = "ROLLBACK"};
constexpr std::chrono::milliseconds kFirstRetryDelay{50};
constexpr std::chrono::milliseconds kMaxRetryDelay{2'000};

std::int64_t millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

constexpr std::string_view kCancelled = "operation cancelled";

DbFailure cancelled_failure() { return DbFailure::client(Kind::Other, std::string(kCancelled)); }

bool is_cancellation(const DbFailure& f) { return f.kind == Kind::Other && f.message == kCancelled; }

DbFailure closed_failure() { return DbFailure::client(Kind::PoolClosed, "pool closed"); }

DbFailure deadline_failure() {
  return DbFailure::client(Kind::Deadline, "deadline passed before the batch finished");
}

DbFailure finished_failure() {
  return DbFailure::client(Kind::Other, "transaction already finished");
}

}  // namespace
}  // namespace pool_local

// One queued acquirer; lives in its acquire() frame while queued.
struct Waiter {
  enum class Grant { None, Connection, Slot, Closed };

  explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor)) {}

  asio::steady_timer timer;  // the acquire deadline; cancelled to wake the waiter early
  Grant grant = Grant::None;
  std::unique_ptr<Connection> conn;
};

struct PoolShared : std::enable_shared_from_this<PoolShared> {
  PoolShared(asio::any_io_executor ex, PoolOptions opts)
      : executor(std::move(ex)), options(std::move(opts)), reap_timer(executor) {}

  const asio::any_io_executor executor;
  const PoolOptions options;

  mutable std::mutex mu;
  // Guarded by mu. Most recently returned at the back, so the busy few stay warm and the rest
  // reach the idle time-out.
  std::deque<std::unique_ptr<Connection>> idle;
  std::deque<Waiter*> waiters;
  // Connections open or being opened (lent, idle, rolling back) plus slots granted for opening.
  std::uint32_t open = 0;
  bool closed = false;
  asio::steady_timer reap_timer;
  bool reap_armed = false;
  Clock::time_point reap_at;

  bool expired(const Connection& c, Clock::time_point now) const {
    return now - c.created_at() >= options.max_lifetime;
  }
  bool idle_too_long(const Connection& c, Clock::time_point now) const {
    return now - c.last_used() >= options.idle_timeout;
  }

  // Lock held. The slot of a closed connection goes to the first waiter, who opens a new one.
  void release_slot_locked() {
    if (!waiters.empty() && !closed) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      w->grant = Waiter::Grant::Slot;
      w->timer.cancel();
      return;
    }
    --open;
  }

  void release_slot() {
    std::lock_guard lock(mu);
    release_slot_locked();
  }

  // Lock held. Wakes at the next lifetime end, or idle time-out while above the minimum.
  void arm_reaper_locked() {
    if (idle.empty() || closed) return;
    const bool surplus = open > options.min_connections;
    Clock::time_point next = Clock::time_point::max();
    for (const auto& c : idle) {
      next = std::min(next, c->created_at() + options.max_lifetime);
      if (surplus) next = std::min(next, c->last_used() + options.idle_timeout);
    }
    if (reap_armed && reap_at <= next) return;
    reap_armed = true;
    reap_at = next;
    reap_timer.expires_at(next);
    // A plain handler holding a weak reference: the reaper never keeps the pool alive, and
    // destroying the pool cancels the wait.
    reap_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->reap();
    });
  }

  void reap() {
    std::vector<std::unique_ptr<Connection>> doomed;
    {
      std::lock_guard lock(mu);
      reap_armed = false;
      const auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        const bool surplus = open > options.min_connections;
        if (expired(**it, now) || (surplus && idle_too_long(**it, now))) {
          doomed.push_back(std::move(*it));
          it = idle.erase(it);
          release_slot_locked();
        } else {
          ++it;
        }
      }
      arm_reaper_locked();
    }
    if (!doomed.empty()) {
      logging::debug(pool_local::kLogTarget, "conexiones Postgres inactivas cerradas",
                     {{"closed", doomed.size()}});
    }
  }

  // Takes a connection back from a lease.
  void give_back(std::unique_ptr<Connection> conn, bool close) {
    if (!conn) return;
    if (!close && conn->in_transaction()) {
      start_rollback(std::move(conn));
      return;
    }
    const auto now = Clock::now();
    const bool reusable = !close && conn->is_idle() && !expired(*conn, now);
    std::unique_ptr<Connection> doomed;
    {
      std::lock_guard lock(mu);
      if (!reusable || closed) {
        doomed = std::move(conn);
        release_slot_locked();
      } else {
        conn->touch();
        if (!waiters.empty()) {
          Waiter* w = waiters.front();
          waiters.pop_front();
          w->grant = Waiter::Grant::Connection;
          w->conn = std::move(conn);
          w->timer.cancel();
        } else {
          idle.push_back(std::move(conn));
          arm_reaper_locked();
        }
      }
    }
    // `doomed` closes here, outside the lock.
  }

  static asio::awaitable<void> roll_back(std::shared_ptr<PoolShared> self,
                                         std::unique_ptr<Connection> conn) {
    auto done = co_await conn->run(pool_local::kRollback, Params{});
    if (!done) {
      logging::warn(pool_local::kLogTarget,
                    "ROLLBACK de transacción abandonada falló; se cierra la conexión",
                    {{"error", done.error().describe()}});
    }
    // A connection the rollback did not bring back to idle is closed by give_back.
    self->give_back(std::move(conn), !done.has_value());
  }

  // A transaction left open by an early return is rolled back now, not at the next
  // acquisition: its locks must not outlive the request that took them.
  void start_rollback(std::unique_ptr<Connection> conn) {
    asio::co_spawn(executor, roll_back(shared_from_this(), std::move(conn)),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       logging::error(pool_local::kLogTarget, "rollback en segundo plano falló",
                                      {{"error", std::string_view(ex.what())}});
                     } catch (...) {
                       logging::error(pool_local::kLogTarget, "rollback en segundo plano falló");
                     }
                   });
  }

  // Whether an idle connection is fit to hand out.
  asio::awaitable<bool> passes_test(Connection& conn, Clock::time_point deadline) {
    if (!conn.is_idle()) co_return false;
    if (!options.test_before_acquire) co_return true;
    if (Clock::now() - conn.last_used() < options.liveness_window && conn.socket_quiet()) {
      co_return true;
    }
    auto pinged = co_await conn.ping(deadline);
    co_return pinged.has_value() && conn.is_idle();
  }

  // Opens a connection in a slot the caller holds, retrying until the deadline. The caller
  // keeps the slot either way.
  DbResult<std::unique_ptr<Connection>> open_in_slot(Clock::time_point deadline) {
    auto delay = pool_local::kFirstRetryDelay;
    std::string last_error;
    for (int attempt = 1;; ++attempt) {
      auto conn = co_await Connection::open(executor, options.url, options.tcp, deadline);
      if (conn) co_return std::move(*conn);
      if (pool_local::is_cancellation(conn.error()))
        co_return std::unexpected(std::move(conn.error()));
      last_error = conn.error().message;
      // Reported once per acquisition; retries while the database is down would flood the log.
      logging::event(attempt == 1 ? logging::Level::Warn : logging::Level::Debug,
                     pool_local::kLogTarget, "no se pudo abrir conexión Postgres; reintentando",
                     {{"error", last_error}, {"attempt", attempt}});
      const auto now = Clock::now();
      if (now >= deadline) break;
      asio::steady_timer pause(executor);
      pause.expires_after(std::min<Clock::duration>(delay, deadline - now));
      auto [ec] = co_await pause.async_wait(pool_local::kTuple);
      if (ec) co_return std::unexpected(pool_local::cancelled_failure());
      delay = std::min(delay * 2, pool_local::kMaxRetryDelay);
    }
    co_return std::unexpected(DbFailure::client(
        Kind::PoolTimeout, "no connection within " + std::to_string(options.acquire_timeout.count()) +
                               " ms; last connect error: " + last_error));
  }

  // Waits on the waiter's timer unless it was granted something between queueing and now; the
  // check and the start of the wait share the lock with every grant.
  template <typename Token>
  auto async_wait_grant(Waiter& w, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, &w](auto handler) {
          std::unique_lock lock(mu);
          if (w.grant != Waiter::Grant::None) {
            lock.unlock();
            auto ex = asio::get_associated_executor(handler, w.timer.get_executor());
            asio::post(ex, asio::append(std::move(handler), boost::system::error_code{}));
            return;
          }
          w.timer.async_wait(std::move(handler));
        },
        token);
  }

  // Lock held. An idle connection or a free slot, unless an earlier acquirer is queued.
  bool take_locked(std::unique_ptr<Connection>& conn, bool& have_slot) {
    if (!waiters.empty()) return false;
    if (!idle.empty()) {
      conn = std::move(idle.back());
      idle.pop_back();
      return true;
    }
    if (open < options.max_connections) {
      ++open;
      have_slot = true;
      return true;
    }
    return false;
  }

  PooledConnection hand_out(PooledConnection lease, Clock::time_point start) {
    const auto waited = Clock::now() - start;
    if (waited >= options.slow_acquire_threshold) {
      logging::warn(pool_local::kLogTarget, "adquirir conexión Postgres fue lento",
                    {{"elapsed_ms", pool_local::millis(waited)}});
    }
    return lease;
  }
  PooledConnection hand_out(std::unique_ptr<Connection> conn, Clock::time_point start) {
    return hand_out(PooledConnection(shared_from_this(), std::move(conn)), start);
  }

  static DbResult<PooledConnection> acquire(std::shared_ptr<PoolShared> self);
  static DbResult<Transaction> begin_on(std::shared_ptr<PoolShared> shared);
  static DbResult<Rows> run_on(std::shared_ptr<PoolShared> shared, Statement statement,
                               Params params);
  static DbResult<std::vector<Rows>> run_batch_on(std::shared_ptr<PoolShared> shared,
                                                  Pipeline batch);
  static DbResult<std::vector<Rows>> run_batch_until(std::shared_ptr<PoolShared> shared,
                                                     Pipeline batch, Clock::time_point deadline);
};

namespace pool_local {
namespace {

// A slot held for opening a connection; given up unless a connection fills it.
struct SlotGuard {
  PoolShared& pool;
  bool held = true;
  ~SlotGuard() {
    if (held) pool.release_slot();
  }
};

// Returns whatever a destroyed or abandoned waiter was granted but never used.
struct WaiterGuard {
  PoolShared& pool;
  Waiter& waiter;
  ~WaiterGuard() {
    std::unique_ptr<Connection> conn;
    bool slot = false;
    {
      std::lock_guard lock(pool.mu);
      auto it = std::find(pool.waiters.begin(), pool.waiters.end(), &waiter);
      if (it != pool.waiters.end()) pool.waiters.erase(it);
      conn = std::move(waiter.conn);
      slot = waiter.grant == Waiter::Grant::Slot;
      waiter.grant = Waiter::Grant::None;
    }
    if (conn) pool.give_back(std::move(conn), false);
    if (slot) pool.release_slot();
  }
};

}  // namespace
}  // namespace pool_local

DbResult<PooledConnection> PoolShared::acquire(std::shared_ptr<PoolShared> self) {
  const auto start = Clock::now();
  const auto deadline = start + self->options.acquire_timeout;
  for (;;) {
    std::unique_ptr<Connection> conn;
    bool have_slot = false;
    {
      std::lock_guard lock(self->mu);
      if (self->closed) co_return std::unexpected(pool_local::closed_failure());
      self->take_locked(conn, have_slot);
    }
    if (!conn && !have_slot) {
      // Nothing free: queue. The waiter is built only here, off the fast path.
      const auto executor = co_await asio::this_coro::executor;
      Waiter waiter(executor);
      waiter.timer.expires_at(deadline);
      pool_local::WaiterGuard guard{*self, waiter};
      bool queued = false;
      {
        std::lock_guard lock(self->mu);
        if (self->closed) co_return std::unexpected(pool_local::closed_failure());
        // Something may have come back while the waiter was being built.
        if (!self->take_locked(conn, have_slot)) {
          self->waiters.push_back(&waiter);
          queued = true;
        }
      }
      if (queued) {
        auto [ec] = co_await self->async_wait_grant(waiter, pool_local::kTuple);
        (void)ec;  // the grant, not the timer's outcome, says what happened
        Waiter::Grant grant;
        {
          std::lock_guard lock(self->mu);
          auto it = std::find(self->waiters.begin(), self->waiters.end(), &waiter);
          if (it != self->waiters.end()) self->waiters.erase(it);
          grant = waiter.grant;
          conn = std::move(waiter.conn);
          waiter.grant = Waiter::Grant::None;
        }
        switch (grant) {
          case Waiter::Grant::Connection: break;
          case Waiter::Grant::Slot: have_slot = true; break;
          case Waiter::Grant::Closed:
            co_return std::unexpected(pool_local::closed_failure());
          case Waiter::Grant::None:
            if (Clock::now() >= deadline) {
              co_return std::unexpected(DbFailure::client(
                  Kind::PoolTimeout, "no connection within " +
                                         std::to_string(self->options.acquire_timeout.count()) +
                                         " ms"));
            }
            co_return std::unexpected(pool_local::cancelled_failure());
        }
      }
    }
    if (have_slot) {
      // The slot is ours until a connection fills it; a failure or an exception gives it up.
      pool_local::SlotGuard slot{*self};
      auto opened = co_await self->open_in_slot(deadline);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      slot.held = false;
      co_return self->hand_out(std::move(*opened), start);
    }
    // From here the lease owns the connection, so it goes back whatever happens.
    PooledConnection lease(self, std::move(conn));
    const auto now = Clock::now();
    bool fit = !self->expired(*lease.conn_, now);
    if (fit && self->idle_too_long(*lease.conn_, now)) {
      // Only a connection above the minimum retires for idleness.
      std::lock_guard lock(self->mu);
      fit = self->open <= self->options.min_connections;
    }
    if (fit) {
      const bool tested = co_await self->passes_test(*lease.conn_, deadline);
      fit = tested;
    }
    if (fit) co_return self->hand_out(std::move(lease), start);
    // Unfit: closed, its slot freed (to the first waiter, if any); try again.
    lease.close_on_release();
  }
}

namespace detail {

DbResult<Row> first_row(DbResult<Rows> rows) {
  auto r = co_await std::move(rows);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->empty()) co_return std::unexpected(DbFailure::no_rows());
  co_return r->front();
}

DbResult<std::optional<Row>> optional_row(DbResult<Rows> rows) {
  auto r = co_await std::move(rows);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->empty()) co_return std::optional<Row>();
  co_return std::optional<Row>(r->front());
}

DbResult<std::uint64_t> affected_rows(DbResult<Rows> rows) {
  auto r = co_await std::move(rows);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return r->affected();
}

}  // namespace detail

// --- PooledConnection

PooledConnection::PooledConnection(std::shared_ptr<PoolShared> pool,
                                   std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      close_on_release_(other.close_on_release_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    if (pool_ && conn_) pool_->give_back(std::move(conn_), close_on_release_);
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    close_on_release_ = other.close_on_release_;
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_), close_on_release_);
}

DbResult<Rows> PooledConnection::run(Statement statement, Params params) {
  auto rows = co_await conn_->run(statement, params);
  conn_->touch();
  co_return rows;
}

DbResult<std::vector<Rows>> PooledConnection::run_batch(Pipeline batch) {
  auto results = co_await conn_->run_batch(batch);
  conn_->touch();
  co_return results;
}

DbResult<void> PooledConnection::run_script(std::string sql) {
  auto done = co_await conn_->run_script(sql);
  conn_->touch();
  co_return done;
}

int PooledConnection::backend_pid() const { return conn_->backend_pid(); }

int PooledConnection::socket_descriptor() const { return conn_->socket_descriptor(); }

// --- Transaction

DbResult<Rows> Transaction::run(Statement statement, Params params) {
  if (finished_) co_return std::unexpected(pool_local::finished_failure());
  auto rows = co_await conn_.run(statement, std::move(params));
  co_return rows;
}

DbResult<std::vector<Rows>> Transaction::run_batch(Pipeline batch) {
  if (finished_) co_return std::unexpected(pool_local::finished_failure());
  auto results = co_await conn_.run_batch(std::move(batch));
  co_return results;
}

DbResult<void> Transaction::commit() {
  if (finished_) co_return std::unexpected(pool_local::finished_failure());
  finished_ = true;
  auto done = co_await conn_.run(pool_local::kCommit, Params{});
  if (!done) co_return std::unexpected(std::move(done.error()));
  // The server answers COMMIT of a failed transaction with a ROLLBACK tag and no error.
  if (done->command() == "ROLLBACK") {
    co_return std::unexpected(DbFailure::server(
        "25P02", "", "COMMIT rolled back: a statement of the transaction had failed"));
  }
  co_return std::expected<void, DbFailure>{};
}

DbResult<void> Transaction::rollback() {
  if (finished_) co_return std::unexpected(pool_local::finished_failure());
  finished_ = true;
  auto done = co_await conn_.run(pool_local::kRollback, Params{});
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, DbFailure>{};
}

// --- Pool

// These own their pool reference, so they may outlive the handle they were called on.
DbResult<Transaction> PoolShared::begin_on(std::shared_ptr<PoolShared> shared) {
  auto lease = co_await acquire(std::move(shared));
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto began = co_await lease->run(pool_local::kBegin, Params{});
  if (!began) co_return std::unexpected(std::move(began.error()));
  co_return Transaction(std::move(*lease));
}

DbResult<Rows> PoolShared::run_on(std::shared_ptr<PoolShared> shared, Statement statement,
                                  Params params) {
  auto lease = co_await acquire(std::move(shared));
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto rows = co_await lease->run(statement, std::move(params));
  co_return rows;
}

DbResult<std::vector<Rows>> PoolShared::run_batch_on(std::shared_ptr<PoolShared> shared,
                                                    Pipeline batch) {
  auto lease = co_await acquire(std::move(shared));
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto results = co_await lease->run_batch(std::move(batch));
  co_return results;
}

DbResult<std::vector<Rows>> PoolShared::run_batch_until(std::shared_ptr<PoolShared> shared,
                                                       Pipeline batch,
                                                       Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (Clock::now() >= deadline) co_return std::unexpected(pool_local::deadline_failure());
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The timer's wait reports its outcome rather than throwing (an error code: the caller was
  // cancelled): an exception for every booking's cancelled timer cost more than the booking.
  auto acquired = co_await (acquire(std::move(shared)) || timer.async_wait(pool_local::kTuple));
  if (acquired.index() == 1) {
    co_return std::unexpected(std::get<0>(std::get<1>(acquired)) ? pool_local::cancelled_failure()
                                                                  : pool_local::deadline_failure());
  }
  auto lease = std::get<0>(std::move(acquired));
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  // The lease outlives the cut-off run, so what it had sent can still be read off it.
  timer.expires_at(deadline);
  auto ran = co_await (lease->run_batch(std::move(batch)) || timer.async_wait(pool_local::kTuple));
  if (ran.index() == 0) co_return std::get<0>(std::move(ran));
  DbFailure cut = std::get<0>(std::get<1>(ran)) ? pool_local::cancelled_failure()
                                                 : pool_local::deadline_failure();
  if (lease->conn_->commit_in_doubt()) {
    cut.commit_unknown = true;
    cut.backend_pid = lease->backend_pid();
  }
  co_return std::unexpected(std::move(cut));
}

Pool::Pool(asio::any_io_executor executor, PoolOptions options)
    : shared_(std::make_shared<PoolShared>(std::move(executor), std::move(options))) {}

DbResult<PooledConnection> Pool::acquire() { return PoolShared::acquire(shared_); }

DbResult<Transaction> Pool::begin() { return PoolShared::begin_on(shared_); }

DbResult<Rows> Pool::run(Statement statement, Params params) {
  return PoolShared::run_on(shared_, statement, std::move(params));
}

DbResult<std::vector<Rows>> Pool::run_batch(Pipeline batch) {
  return PoolShared::run_batch_on(shared_, std::move(batch));
}

DbResult<std::vector<Rows>> Pool::run_batch_until(Pipeline batch, Clock::time_point deadline) {
  // The races with the deadline take turns on a strand, whoever calls.
  return runtime::on_strand(PoolShared::run_batch_until(shared_, std::move(batch), deadline));
}

PoolStats Pool::stats() const {
  std::lock_guard lock(shared_->mu);
  return PoolStats{shared_->open, static_cast<std::uint32_t>(shared_->idle.size()),
                   static_cast<std::uint32_t>(shared_->waiters.size())};
}

const PoolOptions& Pool::options() const { return shared_->options; }

void Pool::close() {
  std::deque<std::unique_ptr<Connection>> doomed;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    doomed.swap(shared_->idle);
    shared_->open -= static_cast<std::uint32_t>(doomed.size());
    for (Waiter* w : shared_->waiters) {
      w->grant = Waiter::Grant::Closed;
      w->timer.cancel();
    }
    shared_->waiters.clear();
    shared_->reap_timer.cancel();
    shared_->reap_armed = false;
  }
}

}  // namespace kestro::infra::pg
