#include "infra/pg/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"

namespace kestro::infra::pg {
namespace asio = boost::asio;

namespace connection_local {
namespace {

using asio::posix::stream_descriptor;
using Kind = DbFailure::Kind;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "kestro_infra::pg";

std::string trimmed(const char* text) {
  std::string s = text == nullptr ? "" : text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// libpq's default processor writes notices to stderr; ours logs them instead.
void log_notice(void*, const char* message) noexcept {
  try {
    const std::string text = trimmed(message);
    logging::debug(kLogTarget, "aviso de PostgreSQL", {{"notice", text}});
  } catch (...) {
  }
}

// The pointer arrays libpq takes, built from one Params; inline for the usual few parameters.
class ParamArrays {
 public:
  explicit ParamArrays(const Params& p) : count_(p.size()) {
    const auto n = static_cast<std::size_t>(count_);
    if (n > kInline) {
      heap_values_.resize(n);
      heap_lengths_.resize(n);
      heap_formats_.assign(n, 1);
      values_ = heap_values_.data();
      lengths_ = heap_lengths_.data();
      formats_ = heap_formats_.data();
    }
    for (std::size_t i = 0; i < n; ++i) {
      const int offset = p.offset(static_cast<int>(i));
      values_[i] = offset < 0 ? nullptr : p.data() + offset;
      lengths_[i] = p.length(static_cast<int>(i));
    }
  }
  ParamArrays(const ParamArrays&) = delete;
  ParamArrays& operator=(const ParamArrays&) = delete;

  int count() const { return count_; }
  const char* const* values() const { return values_; }
  const int* lengths() const { return lengths_; }
  // Every parameter travels in binary.
  const int* formats() const { return formats_; }

 private:
  static constexpr std::size_t kInline = 16;
  static constexpr std::array<int, kInline> kBinary = [] {
    std::array<int, kInline> a{};
    a.fill(1);
    return a;
  }();

  int count_;
  std::array<const char*, kInline> inline_values_{};
  std::array<int, kInline> inline_lengths_{};
  const char** values_ = inline_values_.data();
  int* lengths_ = inline_lengths_.data();
  const int* formats_ = kBinary.data();
  std::vector<const char*> heap_values_;
  std::vector<int> heap_lengths_;
  std::vector<int> heap_formats_;
};

// The same text the pool recognises as a cancellation rather than a failure to connect.
DbFailure cancelled_failure() { return DbFailure::client(Kind::Other, "operation cancelled"); }

}  // namespace
}  // namespace connection_local

Connection::Connection(asio::any_io_executor executor, PgConnHandle conn)
    : conn_(std::move(conn)),
      socket_(std::move(executor)),
      created_at_(Clock::now()),
      last_used_(created_at_) {}

Connection::~Connection() {
  // A connection whose protocol state is unknown may still hold unsent output in libpq, which
  // PQfinish would flush along with its goodbye.
  if (poisoned_) abort_socket();
  unbind_socket();
}

void Connection::abort_socket() {
  const int fd = PQsocket(conn_.get());
  if (fd < 0) return;
  // No more writes from libpq: its final flush fails instead of sending the rest of a batch.
  ::shutdown(fd, SHUT_WR);
  // The last close resets the connection and drops whatever the kernel has not sent yet.
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

DbFailure Connection::after_send(DbFailure failure) const {
  if (commit_in_doubt_ && !failure.is_server()) {
    failure.commit_unknown = true;
    failure.backend_pid = PQbackendPID(conn_.get());
  }
  return failure;
}

auto Connection::open(asio::any_io_executor executor, std::string conninfo, TcpTimeouts tcp,
                      Clock::time_point deadline) -> Result<std::unique_ptr<Connection>> {
  // Earlier keywords are defaults the URL may override.
  const std::string idle = std::to_string(tcp.keepalive_idle.count());
  const std::string interval = std::to_string(tcp.keepalive_interval.count());
  const std::string count = std::to_string(tcp.keepalive_count);
  const std::string user_timeout = std::to_string(tcp.user_timeout.count());
  const char* const keys[] = {"fallback_application_name", "client_encoding", "keepalives",
                              "keepalives_idle", "keepalives_interval", "keepalives_count",
                              "tcp_user_timeout", "dbname", nullptr};
  const char* const values[] = {"kestro-server", "UTF8", "1",
                                idle.c_str(), interval.c_str(), count.c_str(),
                                user_timeout.c_str(), conninfo.c_str(), nullptr};
  PgConnHandle conn(PQconnectStartParams(keys, values, 1));
  if (!conn)
    co_return std::unexpected(DbFailure::client(DbFailure::Kind::Other, "out of memory"));
  // A refused loopback connect already fails here, so this is no proof of bad settings.
  if (PQstatus(conn.get()) == CONNECTION_BAD) {
    co_return std::unexpected(DbFailure::client(
        DbFailure::Kind::Io, connection_local::trimmed(PQerrorMessage(conn.get()))));
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) {
    co_return std::unexpected(DbFailure::client(
        DbFailure::Kind::Other, connection_local::trimmed(PQerrorMessage(conn.get()))));
  }
  PQsetNoticeProcessor(conn.get(), connection_local::log_notice, nullptr);
  std::unique_ptr<Connection> c(new Connection(std::move(executor), std::move(conn)));
  auto connected = co_await c->connect(deadline);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return c;
}

void Connection::unbind_socket() {
  boost::system::error_code ignored;
  socket_.close(ignored);  // our copy: deregistered, then closed
  bound_dev_ = 0;
  bound_ino_ = 0;
}

void Connection::rebind_socket() {
  // The reactor watches a copy of libpq's descriptor, never libpq's own. libpq closes its
  // descriptor by itself (a failed connect step, a lost connection), and the number goes at once
  // to the next socket any thread opens; deregistering that number afterwards took the other
  // socket's registration out of epoll, and its waits never woke (a connect left hanging until
  // its deadline while PostgreSQL restarted). The copy's number is freed only by our own close.
  // libpq may also open a new socket between connect steps (another address, a TLS or GSS
  // retry): told apart by its inode, it gets a copy of its own.
  const int fd = PQsocket(conn_.get());
  struct stat now {};
  if (fd < 0 || ::fstat(fd, &now) != 0) {
    unbind_socket();
    return;
  }
  if (socket_.is_open() && now.st_dev == bound_dev_ && now.st_ino == bound_ino_) return;
  unbind_socket();
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  boost::system::error_code ec;
  socket_.assign(copy, ec);
  if (ec) {
    ::close(copy);
    return;
  }
  bound_dev_ = now.st_dev;
  bound_ino_ = now.st_ino;
}

auto Connection::connect_steps() -> Result<void> {
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    rebind_socket();
    if (!socket_.is_open()) {
      co_return std::unexpected(DbFailure::client(
          DbFailure::Kind::Io, connection_local::trimmed(PQerrorMessage(conn_.get()))));
    }
    const auto wait = status == PGRES_POLLING_READING
                          ? asio::posix::stream_descriptor::wait_read
                          : asio::posix::stream_descriptor::wait_write;
    auto [ec] = co_await socket_.async_wait(wait, connection_local::kTuple);
    if (ec == asio::error::operation_aborted)
      co_return std::unexpected(connection_local::cancelled_failure());
    if (ec) co_return std::unexpected(DbFailure::client(DbFailure::Kind::Io, ec.message()));
    status = PQconnectPoll(conn_.get());
    if (status == PGRES_POLLING_OK) {
      rebind_socket();
      if (!socket_.is_open()) {
        co_return std::unexpected(
            DbFailure::client(DbFailure::Kind::Io, "connection has no socket"));
      }
      co_return std::expected<void, DbFailure>{};
    }
    if (status == PGRES_POLLING_FAILED) {
      co_return std::unexpected(DbFailure::client(
          DbFailure::Kind::Io, connection_local::trimmed(PQerrorMessage(conn_.get()))));
    }
  }
}

auto Connection::connect(Clock::time_point deadline) -> Result<void> {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_at(deadline);
  // The timer's wait reports its outcome rather than throwing: an exception for every
  // cancelled timer would cost far more than the wait.
  auto outcome = co_await (connect_steps() || timer.async_wait(connection_local::kTuple));
  if (outcome.index() == 1) {
    if (std::get<0>(std::get<1>(outcome))) {
      co_return std::unexpected(connection_local::cancelled_failure());
    }
    co_return std::unexpected(DbFailure::client(DbFailure::Kind::Io, "connect timed out"));
  }
  co_return std::get<0>(std::move(outcome));
}

auto Connection::flush() -> Result<void> {
  for (;;) {
    const int r = PQflush(conn_.get());
    if (r == 0) co_return std::expected<void, DbFailure>{};
    if (r < 0) {
      co_return std::unexpected(DbFailure::client(
          DbFailure::Kind::Io, connection_local::trimmed(PQerrorMessage(conn_.get()))));
    }
    // Output is still queued. The server may itself be blocked writing results to us, so wake
    // on input as well as on room to write; both waits start here, on this thread.
    auto [order, write_ec, read_ec] =
        co_await asio::experimental::make_parallel_group(
            socket_.async_wait(asio::posix::stream_descriptor::wait_write, asio::deferred),
            socket_.async_wait(asio::posix::stream_descriptor::wait_read, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const auto ec = order[0] == 0 ? write_ec : read_ec;
    if (ec == asio::error::operation_aborted)
      co_return std::unexpected(connection_local::cancelled_failure());
    if (ec) co_return std::unexpected(DbFailure::client(DbFailure::Kind::Io, ec.message()));
    if (order[0] == 1 && PQconsumeInput(conn_.get()) == 0) {
      co_return std::unexpected(DbFailure::client(
          DbFailure::Kind::Io, connection_local::trimmed(PQerrorMessage(conn_.get()))));
    }
  }
}

auto Connection::wait_readable() -> Result<void> {
  auto [ec] = co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                                          connection_local::kTuple);
  if (ec == asio::error::operation_aborted)
    co_return std::unexpected(connection_local::cancelled_failure());
  if (ec) co_return std::unexpected(DbFailure::client(DbFailure::Kind::Io, ec.message()));
  if (PQconsumeInput(conn_.get()) == 0) {
    co_return std::unexpected(DbFailure::client(
        DbFailure::Kind::Io, connection_local::trimmed(PQerrorMessage(conn_.get()))));
  }
  co_return std::expected<void, DbFailure>{};
}

auto Connection::next_result() -> Result<PgResult> {
  while (PQisBusy(conn_.get()) != 0) {
    auto ready = co_await wait_readable();
    if (!ready) co_return std::unexpected(std::move(ready.error()));
  }
  co_return PgResult(PQgetResult(conn_.get()));
}

DbFailure Connection::send_failure() {
  const DbFailure::Kind kind = PQstatus(conn_.get()) == CONNECTION_BAD
                                          ? DbFailure::Kind::Io
                                          : DbFailure::Kind::Other;
  return DbFailure::client(kind, connection_local::trimmed(PQerrorMessage(conn_.get())));
}

DbFailure Connection::result_failure(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (state != nullptr) {
    const char* constraint = PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    return DbFailure::server(state, constraint == nullptr ? "" : constraint,
                             primary == nullptr ? "" : primary);
  }
  // Errors libpq makes up itself carry no code: a lost connection or a confused protocol.
  const DbFailure::Kind kind = PQstatus(conn_.get()) == CONNECTION_BAD
                                          ? DbFailure::Kind::Io
                                          : DbFailure::Kind::Protocol;
  return DbFailure::client(kind, connection_local::trimmed(PQresultErrorMessage(result)));
}

auto Connection::collect(bool allow_empty_query) -> Result<Rows> {
  std::optional<DbFailure> failure;
  std::shared_ptr<PGresult> last;
  for (;;) {
    auto next = co_await next_result();
    if (!next) co_return std::unexpected(failure ? std::move(*failure) : std::move(next.error()));
    if (!*next) break;
    switch (PQresultStatus(next->get())) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        last = std::shared_ptr<PGresult>(next->release(), PqClear{});
        break;
      case PGRES_EMPTY_QUERY:
        if (!allow_empty_query && !failure) {
          failure = DbFailure::client(DbFailure::Kind::Other, "empty statement");
        }
        break;
      case PGRES_FATAL_ERROR:
        if (!failure) failure = result_failure(next->get());
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // We never start COPY; a connection left in copy state cannot be drained here.
        co_return std::unexpected(
            DbFailure::client(DbFailure::Kind::Protocol, "COPY is not supported"));
      default:
        if (!failure) {
          failure = DbFailure::client(
              DbFailure::Kind::Protocol,
              std::string("unexpected result status ") + PQresStatus(PQresultStatus(next->get())));
        }
        break;
    }
  }
  // Drained to the end: the connection is reusable whatever the statement's outcome.
  poisoned_ = PQstatus(conn_.get()) != CONNECTION_OK;
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return Rows(std::move(last));
}

std::expected<bool, DbFailure> Connection::check_prepared(Statement statement,
                                                          const Params& params) const {
  const auto it = prepared_.find(statement.name);
  if (it == prepared_.end()) return false;
  if (it->second.sql != statement.sql || it->second.types != params.types()) {
    return std::unexpected(DbFailure::client(DbFailure::Kind::Other,
                                             "statement name \"" + std::string(statement.name) +
                                                 "\" reused with other SQL or parameter types"));
  }
  return true;
}

auto Connection::run(Statement statement, const Params& params) -> Result<Rows> {
  // Poisoned until the last result is read: a failure or a cancellation midway leaves the
  // protocol state unknown.
  poisoned_ = true;
  const connection_local::ParamArrays arrays(params);
  PGconn* conn = conn_.get();
  int sent = 0;
  if (!statement.name.empty()) {
    auto cached = check_prepared(statement, params);
    if (!cached) {
      poisoned_ = false;
      co_return std::unexpected(std::move(cached.error()));
    }
    if (!*cached) {
      const std::string name(statement.name);
      const std::string sql(statement.sql);
      if (PQsendPrepare(conn, name.c_str(), sql.c_str(), params.size(), params.types().data()) ==
          0) {
        co_return std::unexpected(send_failure());
      }
      auto flushed = co_await flush();
      if (!flushed) co_return std::unexpected(std::move(flushed.error()));
      auto prepared = co_await collect(false);
      if (!prepared) co_return std::unexpected(std::move(prepared.error()));
      prepared_.emplace(name, Prepared{sql, params.types()});
      poisoned_ = true;
    }
    const auto it = prepared_.find(statement.name);
    sent = PQsendQueryPrepared(conn, it->first.c_str(), arrays.count(), arrays.values(),
                               arrays.lengths(), arrays.formats(), 1);
  } else {
    const std::string sql(statement.sql);
    sent = PQsendQueryParams(conn, sql.c_str(), arrays.count(), params.types().data(),
                             arrays.values(), arrays.lengths(), arrays.formats(), 1);
  }
  if (sent == 0) co_return std::unexpected(send_failure());
  auto flushed = co_await flush();
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  auto rows = co_await collect(false);
  co_return rows;
}

auto Connection::run_batch(const Pipeline& batch) -> Result<std::vector<Rows>> {
  const auto& entries = batch.entries();
  if (entries.empty()) co_return std::vector<Rows>{};
  // Check every named statement before anything is sent, so misuse leaves no half-sent batch.
  std::vector<bool> needs_prepare(entries.size(), false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Statement st = entries[i].statement;
    if (st.name.empty()) continue;
    auto cached = check_prepared(st, entries[i].params);
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    bool earlier = false;
    for (std::size_t j = 0; j < i; ++j) {
      if (entries[j].statement.name != st.name) continue;
      if (entries[j].statement.sql != st.sql ||
          entries[j].params.types() != entries[i].params.types()) {
        co_return std::unexpected(DbFailure::client(
            DbFailure::Kind::Other, "statement name \"" + std::string(st.name) +
                                               "\" reused with other SQL or parameter types"));
      }
      earlier = true;
    }
    needs_prepare[i] = !*cached && !earlier;
  }

  poisoned_ = true;
  commit_in_doubt_ = false;
  PGconn* conn = conn_.get();
  if (PQenterPipelineMode(conn) != 1) co_return std::unexpected(send_failure());
  // What was sent, in order: a Prepare of entry i, or the execution of entry i.
  struct Sent {
    std::size_t entry;
    bool prepare;
  };
  std::vector<Sent> sent;
  std::vector<std::string> names(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const connection_local::ParamArrays arrays(e.params);
    const std::string sql(e.statement.sql);
    int ok = 0;
    if (!e.statement.name.empty()) {
      names[i] = std::string(e.statement.name);
      if (needs_prepare[i]) {
        if (PQsendPrepare(conn, names[i].c_str(), sql.c_str(), e.params.size(),
                          e.params.types().data()) == 0) {
          co_return std::unexpected(send_failure());
        }
        sent.push_back({i, true});
      }
      ok = PQsendQueryPrepared(conn, names[i].c_str(), arrays.count(), arrays.values(),
                               arrays.lengths(), arrays.formats(), 1);
    } else {
      ok = PQsendQueryParams(conn, sql.c_str(), arrays.count(), e.params.types().data(),
                             arrays.values(), arrays.lengths(), arrays.formats(), 1);
    }
    if (ok == 0) co_return std::unexpected(send_failure());
    sent.push_back({i, false});
  }
  if (PQpipelineSync(conn) != 1) co_return std::unexpected(send_failure());
  // Until the Sync is wholly out the server cannot commit, and abort_socket makes sure the rest
  // never goes.
  auto flushed = co_await flush();
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  commit_in_doubt_ = true;

  std::optional<DbFailure> failure;
  std::vector<Rows> out(entries.size());
  for (const Sent& s : sent) {
    bool succeeded = false;
    for (;;) {
      auto next = co_await next_result();
      if (!next) {
        co_return std::unexpected(failure ? std::move(*failure) : after_send(std::move(next.error())));
      }
      if (!*next) break;
      switch (PQresultStatus(next->get())) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
          succeeded = true;
          if (!s.prepare) out[s.entry] = Rows(std::shared_ptr<PGresult>(next->release(), PqClear{}));
          break;
        case PGRES_PIPELINE_ABORTED:
          break;
        case PGRES_FATAL_ERROR:
          // The implicit transaction is aborted: its Sync rolls back.
          if (!failure) failure = result_failure(next->get());
          commit_in_doubt_ = false;
          break;
        default:
          // Anything else (COPY, a stray sync) leaves the pipeline's state unknown.
          co_return std::unexpected(after_send(DbFailure::client(
              DbFailure::Kind::Protocol,
              std::string("unexpected result status ") +
                  PQresStatus(PQresultStatus(next->get())))));
      }
    }
    if (s.prepare && succeeded) {
      const auto& e = entries[s.entry];
      prepared_.emplace(names[s.entry], Prepared{std::string(e.statement.sql), e.params.types()});
    }
  }
  auto sync = co_await next_result();
  if (!sync) {
    co_return std::unexpected(failure ? std::move(*failure) : after_send(std::move(sync.error())));
  }
  if (!*sync || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC) {
    co_return std::unexpected(
        after_send(DbFailure::client(DbFailure::Kind::Protocol, "pipeline sync missing")));
  }
  // The Sync's answer is read: the transaction's outcome is known.
  commit_in_doubt_ = false;
  if (PQexitPipelineMode(conn) != 1) co_return std::unexpected(send_failure());
  poisoned_ = PQstatus(conn) != CONNECTION_OK;
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return out;
}

auto Connection::run_script(std::string_view sql) -> Result<void> {
  poisoned_ = true;
  const std::string text(sql);
  if (PQsendQuery(conn_.get(), text.c_str()) == 0) co_return std::unexpected(send_failure());
  auto flushed = co_await flush();
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  auto done = co_await collect(true);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, DbFailure>{};
}

auto Connection::ping(Clock::time_point deadline) -> Result<void> {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_at(deadline);
  auto outcome = co_await (run_script("") || timer.async_wait(connection_local::kTuple));
  if (outcome.index() == 1) {
    poisoned_ = true;
    if (std::get<0>(std::get<1>(outcome))) {
      co_return std::unexpected(connection_local::cancelled_failure());
    }
    co_return std::unexpected(
        DbFailure::client(DbFailure::Kind::Io, "liveness test timed out"));
  }
  co_return std::get<0>(std::move(outcome));
}

bool Connection::socket_quiet() const {
  pollfd p{};
  p.fd = PQsocket(conn_.get());
  p.events = POLLIN;
  if (p.fd < 0) return false;
  return ::poll(&p, 1, 0) == 0;
}

bool Connection::is_healthy() const {
  if (poisoned_ || PQstatus(conn_.get()) != CONNECTION_OK) return false;
  if (PQpipelineStatus(conn_.get()) != PQ_PIPELINE_OFF) return false;
  const auto tx = PQtransactionStatus(conn_.get());
  return tx != PQTRANS_ACTIVE && tx != PQTRANS_UNKNOWN;
}

bool Connection::is_idle() const {
  return is_healthy() && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

bool Connection::in_transaction() const {
  if (!is_healthy()) return false;
  const auto tx = PQtransactionStatus(conn_.get());
  return tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR;
}

int Connection::backend_pid() const { return PQbackendPID(conn_.get()); }

}  // namespace kestro::infra::pg
