#include "infra/redis/connection.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <string_view>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

namespace kestro::infra::redis::detail {
namespace asio = boost::asio;

namespace redis_connection_local {
namespace {

// Tags that tell the handshake replies apart (privdata of on_handshake_reply).
constexpr char kAuthTag = 'a';
constexpr char kSelectTag = 's';
constexpr char kPingTag = 'p';

std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

Reply copy_reply(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_STRING:
      return Reply::string(std::string(r.str, r.len));
    case REDIS_REPLY_STATUS:
      return Reply::status(std::string(r.str, r.len));
    case REDIS_REPLY_ERROR: {
      Reply out;
      out.type = Reply::Type::Error;
      out.text.assign(r.str, r.len);
      return out;
    }
    case REDIS_REPLY_INTEGER:
      return Reply::of_integer(r.integer);
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) elements.push_back(copy_reply(*r.element[i]));
      return Reply::array(std::move(elements));
    }
    default:
      return Reply::nil();
  }
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace
}  // namespace redis_connection_local

struct Connection::Op {
  Op(std::vector<std::string> a, Handler h, const asio::any_io_executor& handler_executor,
     const asio::strand<asio::any_io_executor>& strand)
      : args(std::move(a)), handler(std::move(h)), work(handler_executor), timer(strand) {}

  std::vector<std::string> args;  // dropped once hiredis has copied them
  Handler handler;
  WorkGuard work;  // keeps the waiter's executor running until the result is posted to it
  asio::steady_timer timer;  // the wait for a connection, then the wait for the reply
  bool sent = false;
  bool done = false;
};

Connection::Connection(const asio::any_io_executor& executor,
                       std::shared_ptr<const Settings> settings)
    : strand_(asio::make_strand(executor)),
      settings_(std::move(settings)),
      fd_(strand_),
      connect_timer_(strand_),
      retry_timer_(strand_),
      resolver_(strand_) {}

Connection::~Connection() {
  // Normally close() has run; this is the io_context being torn down with work still queued.
  if (ac_ != nullptr) {
    destroying_ = true;
    redisAsyncFree(ac_);
  }
}

void Connection::submit(std::vector<std::string> args, Handler handler,
                        const asio::any_io_executor& handler_executor) {
  auto op = std::make_shared<Op>(std::move(args), std::move(handler), handler_executor, strand_);
  auto slot = asio::get_associated_cancellation_slot(op->handler);
  if (slot.is_connected()) {
    // Runs on the waiter's thread; the op itself is only touched on the strand.
    slot.assign(
        [weak_self = weak_from_this(), weak_op = std::weak_ptr<Op>(op)](asio::cancellation_type) {
          auto self = weak_self.lock();
          if (!self) return;
          asio::post(self->strand_, [self, weak_op] {
            if (auto o = weak_op.lock()) {
              self->finish(*o, std::unexpected(RedisError{RedisError::Kind::Cancelled, {}}));
            }
          });
        });
  }
  asio::post(strand_, [self = shared_from_this(), op = std::move(op)] { self->start(op); });
}

void Connection::warm() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    if (self->state_ == State::Idle) self->begin_connect();
    if (self->state_ == State::Paused) self->wanted_ = true;
  });
}

void Connection::set_state(State state) {
  state_ = state;
  ready_.store(state == State::Ready, std::memory_order_relaxed);
}

void Connection::close() {
  asio::post(strand_, [self = shared_from_this()] { self->do_close(); });
}

void Connection::do_close() {
  closed_ = true;
  retry_timer_.cancel();
  const RedisError reason = RedisError::connection("client closed");
  if (ac_ != nullptr) {
    drop_context(reason);
  } else {
    fail_connect(reason);
  }
}

void Connection::start(const std::shared_ptr<Op>& op) {
  if (op->done) return;  // cancelled before it got here
  if (closed_) {
    finish(*op, std::unexpected(RedisError::connection("client closed")));
    return;
  }
  switch (state_) {
    case State::Ready:
      issue(op);
      return;
    case State::Connecting:
      enqueue(op);
      return;
    case State::Idle:
      enqueue(op);
      begin_connect();
      return;
    case State::Paused:
      // Waiting longer than half the limit for the attempt would leave the attempt too little
      // time to succeed: answering now is better than holding the command to fail it later.
      if (retry_at_ - std::chrono::steady_clock::now() <= settings_->options.connect_timeout / 2) {
        enqueue(op);
        return;
      }
      wanted_ = true;
      finish(*op, std::unexpected(last_failure_.value_or(RedisError::connection(
                      settings_->info.endpoint() + ": waiting before the next attempt"))));
      return;
  }
}

void Connection::enqueue(const std::shared_ptr<Op>& op) {
  waiting_.push_back(op);
  // The command's own limit, from now: a pause before the attempt must not lengthen it.
  op->timer.expires_after(settings_->options.connect_timeout);
  op->timer.async_wait(asio::bind_executor(
      strand_, [self = shared_from_this(), op](const boost::system::error_code& ec) {
        if (!ec) self->on_wait_timeout(op);
      }));
}

void Connection::on_wait_timeout(const std::shared_ptr<Op>& op) {
  if (op->sent) return;  // a wait that ended as the command was sent
  finish(*op, std::unexpected(connect_timeout_error()));
}

RedisError Connection::connect_timeout_error() const {
  return RedisError::timeout("no connection to " + settings_->info.endpoint() + " within " +
                             redis_connection_local::ms_text(settings_->options.connect_timeout));
}

void Connection::begin_connect() {
  set_state(State::Connecting);
  wanted_ = false;
  reply_limit_armed_ = false;
  const std::uint64_t attempt = ++attempt_;
  connect_deadline_ = std::chrono::steady_clock::now() + settings_->options.connect_timeout;
  connect_timer_.expires_at(connect_deadline_);
  connect_timer_.async_wait(asio::bind_executor(
      strand_, [self = shared_from_this(), attempt](const boost::system::error_code& ec) {
        self->on_connect_timeout(attempt, ec);
      }));
  const ConnectionInfo& info = settings_->info;
  if (info.transport == ConnectionInfo::Transport::Unix ||
      redis_connection_local::is_ip_literal(info.host)) {
    open_context(info.host);
    return;
  }
  // hiredis would resolve the name with a blocking getaddrinfo on this thread.
  resolver_.async_resolve(
      info.host, std::to_string(info.port),
      asio::bind_executor(strand_, [self = shared_from_this(), attempt](
                                       const boost::system::error_code& ec,
                                       const asio::ip::tcp::resolver::results_type& results) {
        self->on_resolved(attempt, ec, results);
      }));
}

void Connection::on_resolved(std::uint64_t attempt, const boost::system::error_code& ec,
                             const asio::ip::tcp::resolver::results_type& results) {
  if (attempt != attempt_ || state_ != State::Connecting || ac_ != nullptr) return;
  if (ec || results.empty()) {
    fail_connect(RedisError::connection("cannot resolve " + settings_->info.host + ": " +
                                        (ec ? ec.message() : "no address")));
    return;
  }
  open_context(results.begin()->endpoint().address().to_string());
}

void Connection::open_context(const std::string& address) {
  const ConnectionInfo& info = settings_->info;
  redisAsyncContext* ac = info.transport == ConnectionInfo::Transport::Unix
                              ? redisAsyncConnectUnix(info.socket_path.c_str())
                              : redisAsyncConnect(address.c_str(), info.port);
  if (ac == nullptr) {
    fail_connect(RedisError::connection("out of memory"));
    return;
  }
  if (ac->err != 0) {
    // Failed before any hook was attached: freeing it is ours.
    std::string text = ac->errstr;
    redisAsyncFree(ac);
    fail_connect(RedisError::connection(info.endpoint() + ": " + text));
    return;
  }
  ac_ = ac;
  ++generation_;
  ac->data = this;
  ac->ev.data = this;
  ac->ev.addRead = &Connection::ev_add_read;
  ac->ev.delRead = &Connection::ev_del_read;
  ac->ev.addWrite = &Connection::ev_add_write;
  ac->ev.delWrite = &Connection::ev_del_write;
  ac->ev.cleanup = &Connection::ev_cleanup;
  redisAsyncSetConnectCallback(ac, &Connection::on_connect);
  boost::system::error_code ec;
  fd_.assign(ac->c.fd, ec);
  if (ec) {
    drop_context(RedisError::connection("cannot watch the socket: " + ec.message()));
    return;
  }
  send_handshake();
  // hiredis learns that the connect finished from the first writable event; with nothing to
  // send there would be none.
  if (handshake_pending_ == 0) ev_add_write(this);
}

void Connection::send_handshake() {
  const ConnectionInfo& info = settings_->info;
  handshake_pending_ = 0;
  ping_handshake_ = false;
  if (info.password) {
    std::vector<const char*> argv{"AUTH"};
    std::vector<std::size_t> lens{4};
    if (info.username) {
      argv.push_back(info.username->data());
      lens.push_back(info.username->size());
    }
    argv.push_back(info.password->view().data());
    lens.push_back(info.password->size());
    if (redisAsyncCommandArgv(ac_, &Connection::on_handshake_reply,
                              const_cast<char*>(&redis_connection_local::kAuthTag),
                              static_cast<int>(argv.size()), argv.data(),
                              lens.data()) == REDIS_OK) {
      ++handshake_pending_;
    }
  }
  if (info.database != 0) {
    const std::string db = std::to_string(info.database);
    const char* argv[] = {"SELECT", db.c_str()};
    const std::size_t lens[] = {6, db.size()};
    if (redisAsyncCommandArgv(ac_, &Connection::on_handshake_reply,
                              const_cast<char*>(&redis_connection_local::kSelectTag), 2, argv,
                              lens) == REDIS_OK) {
      ++handshake_pending_;
    }
  }
  if (!info.password && info.database == 0) {
    // Without a PING the connection would count as ready on the TCP connect alone, before the
    // server has said whether it will serve it.
    const char* argv[] = {"PING"};
    const std::size_t lens[] = {4};
    if (redisAsyncCommandArgv(ac_, &Connection::on_handshake_reply,
                              const_cast<char*>(&redis_connection_local::kPingTag), 1, argv,
                              lens) == REDIS_OK) {
      ++handshake_pending_;
      ping_handshake_ = true;
    }
  }
}

void Connection::limit_handshake_reply() {
  // The PING stands in for the first command, which would have had the reply limit from the
  // moment it was sent; a silent server then fails the command as it did before the PING.
  if (!ping_handshake_ || handshake_pending_ == 0) return;
  const auto reply_by = std::chrono::steady_clock::now() + settings_->options.response_timeout;
  if (reply_by >= connect_deadline_) return;
  reply_limit_armed_ = true;
  connect_timer_.expires_at(reply_by);
  connect_timer_.async_wait(asio::bind_executor(
      strand_,
      [self = shared_from_this(), attempt = attempt_](const boost::system::error_code& ec) {
        self->on_connect_timeout(attempt, ec);
      }));
}

void Connection::on_connect_timeout(std::uint64_t attempt, const boost::system::error_code& ec) {
  if (ec || attempt != attempt_ || state_ != State::Connecting) return;
  RedisError error =
      reply_limit_armed_
          ? RedisError::timeout("no reply within " + redis_connection_local::ms_text(
                                                         settings_->options.response_timeout))
          : connect_timeout_error();
  if (ac_ != nullptr) {
    drop_context(std::move(error));
  } else {
    resolver_.cancel();
    fail_connect(error);
  }
}

void Connection::on_ready() {
  set_state(State::Ready);
  connect_timer_.cancel();
  backoff_.connected(std::chrono::steady_clock::now());
  last_failure_.reset();
  auto waiting = std::exchange(waiting_, {});
  for (const auto& op : waiting) {
    // A handler of an earlier op cannot drop the context (results are only posted), but stay safe.
    if (state_ != State::Ready) {
      waiting_.push_back(op);
      continue;
    }
    issue(op);
  }
}

void Connection::issue(const std::shared_ptr<Op>& op) {
  if (op->done) return;
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(op->args.size());
  lens.reserve(op->args.size());
  for (const auto& a : op->args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  op->sent = true;
  auto* holder = new std::shared_ptr<Op>(op);
  if (redisAsyncCommandArgv(ac_, &Connection::on_reply, holder, static_cast<int>(argv.size()),
                            argv.data(), lens.data()) != REDIS_OK) {
    delete holder;
    finish(*op, std::unexpected(RedisError::connection("connection is closing")));
    return;
  }
  op->args = {};
  op->timer.expires_after(settings_->options.response_timeout);
  op->timer.async_wait(asio::bind_executor(
      strand_, [self = shared_from_this(), op](const boost::system::error_code& ec) {
        if (!ec) self->on_reply_timeout(op);
      }));
}

void Connection::on_reply_timeout(const std::shared_ptr<Op>& op) {
  if (op->done) return;
  finish(*op, std::unexpected(RedisError::timeout(
                  "no reply within " +
                  redis_connection_local::ms_text(settings_->options.response_timeout))));
  // Replies come back in order, so everything sent after this command is late too; a fresh
  // connection also gets past a peer that stopped answering.
  if (ac_ != nullptr && state_ == State::Ready) {
    drop_context(
        RedisError::timeout("connection dropped after a reply took longer than " +
                            redis_connection_local::ms_text(settings_->options.response_timeout)));
  }
}

void Connection::fail_connect(const RedisError& error) {
  connect_timer_.cancel();
  auto waiting = std::exchange(waiting_, {});
  for (const auto& op : waiting) finish(*op, std::unexpected(error));
  back_off(error, false);
}

void Connection::back_off(RedisError reason, bool wanted) {
  if (closed_ || destroying_) {
    set_state(State::Idle);
    return;
  }
  set_state(State::Paused);
  last_failure_ = std::move(reason);
  wanted_ = wanted;
  retry_at_ = std::chrono::steady_clock::now() + backoff_.next_pause();
  retry_timer_.expires_at(retry_at_);
  retry_timer_.async_wait(asio::bind_executor(
      strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->on_retry_due(ec);
      }));
}

void Connection::on_retry_due(const boost::system::error_code& ec) {
  if (ec || closed_ || state_ != State::Paused) return;
  std::erase_if(waiting_, [](const std::shared_ptr<Op>& op) { return op->done; });
  if (wanted_ || !waiting_.empty()) {
    begin_connect();
  } else {
    set_state(State::Idle);  // nothing needs it: the next command connects
  }
}

void Connection::drop_context(RedisError reason) {
  // Pending callbacks run with a NULL reply inside this call, then ev.cleanup.
  reset_reason_ = std::move(reason);
  redisAsyncFree(ac_);
}

RedisError Connection::disconnect_reason() const {
  if (reset_reason_) return *reset_reason_;
  const std::string endpoint = settings_->info.endpoint();
  if (ac_ != nullptr && ac_->c.err != 0) {
    RedisError e = RedisError::connection(endpoint + ": " + ac_->c.errstr);
    if (ac_->c.err == REDIS_ERR_PROTOCOL) e.kind = RedisError::Kind::Protocol;
    return e;
  }
  return RedisError::connection(endpoint + ": connection closed");
}

void Connection::finish(Op& op, Result result) {
  if (op.done) return;
  op.done = true;
  op.timer.cancel();
  Handler handler = std::move(op.handler);
  WorkGuard work = std::move(op.work);
  if (destroying_) return;  // the runtime is going away; the handler is dropped with it
  // Never inline: the waiter resumes on its own executor, outside hiredis's callback.
  const asio::any_io_executor executor = work.get_executor();
  asio::post(executor, [h = std::move(handler), r = std::move(result),
                        w = std::move(work)]() mutable { std::move(h)(std::move(r)); });
}

void Connection::arm_read() {
  if (reading_ || !want_read_ || !fd_.is_open()) return;
  reading_ = true;
  fd_.async_wait(asio::posix::descriptor_base::wait_read,
                 asio::bind_executor(strand_, [self = shared_from_this(), g = generation_](
                                                  const boost::system::error_code& ec) {
                   self->on_readable(g, ec);
                 }));
}

void Connection::arm_write() {
  if (writing_ || !want_write_ || !fd_.is_open()) return;
  writing_ = true;
  fd_.async_wait(asio::posix::descriptor_base::wait_write,
                 asio::bind_executor(strand_, [self = shared_from_this(), g = generation_](
                                                  const boost::system::error_code& ec) {
                   self->on_writable(g, ec);
                 }));
}

void Connection::on_readable(std::uint64_t generation, const boost::system::error_code& ec) {
  if (generation != generation_) return;  // a wait of a context hiredis already freed
  reading_ = false;
  if (ec || ac_ == nullptr || !want_read_) return;
  redisAsyncHandleRead(ac_);  // re-arms through ev.addRead, or frees the context
}

void Connection::on_writable(std::uint64_t generation, const boost::system::error_code& ec) {
  if (generation != generation_) return;
  writing_ = false;
  if (ec || ac_ == nullptr || !want_write_) return;
  redisAsyncHandleWrite(ac_);
}

void Connection::on_cleanup() {
  // hiredis closes the fd right after this returns.
  const RedisError reason = disconnect_reason();
  reset_reason_.reset();
  if (fd_.is_open()) (void)fd_.release();
  ++generation_;
  want_read_ = want_write_ = reading_ = writing_ = false;
  ac_ = nullptr;
  handshake_pending_ = 0;
  const State was = state_;
  set_state(State::Idle);
  // A connection that was in use (dropped for a late reply, or closed by the server) comes back
  // on its own after a pause, while the client sends to the others. The attempt always starts
  // from the retry timer, never inside hiredis's free of the old context.
  if (was == State::Connecting) fail_connect(reason);
  if (was == State::Ready) {
    backoff_.lost(std::chrono::steady_clock::now());
    back_off(reason, true);
  }
}

void Connection::ev_add_read(void* self) noexcept {
  auto* c = static_cast<Connection*>(self);
  c->want_read_ = true;
  try {
    c->arm_read();
  } catch (...) {
    // Only allocation fails here; the reply time-out then drops the connection.
  }
}

void Connection::ev_del_read(void* self) noexcept {
  static_cast<Connection*>(self)->want_read_ = false;
}

void Connection::ev_add_write(void* self) noexcept {
  auto* c = static_cast<Connection*>(self);
  c->want_write_ = true;
  try {
    c->arm_write();
  } catch (...) {
    // As above.
  }
}

void Connection::ev_del_write(void* self) noexcept {
  static_cast<Connection*>(self)->want_write_ = false;
}

void Connection::ev_cleanup(void* self) noexcept {
  try {
    static_cast<Connection*>(self)->on_cleanup();
  } catch (...) {
    // Failing the waiters allocates; they still get their own time-outs.
  }
}

void Connection::on_connect(const redisAsyncContext* ac, int status) noexcept {
  auto* c = static_cast<Connection*>(ac->data);
  try {
    if (status != REDIS_OK) {
      // hiredis frees the context right after this; ev.cleanup reports the reason.
      if (!c->reset_reason_) {
        c->reset_reason_ =
            RedisError::connection(c->settings_->info.endpoint() + ": " + ac->c.errstr);
      }
      return;
    }
    c->limit_handshake_reply();
    if (c->handshake_pending_ == 0) {
      // Not inline: hiredis is still inside its write handler.
      asio::post(c->strand_, [self = c->shared_from_this(), g = c->generation_] {
        if (g == self->generation_ && self->state_ == State::Connecting) self->on_ready();
      });
    }
  } catch (...) {
    // Allocation failure: the connect time-out fails the waiters.
  }
}

void Connection::on_reply(redisAsyncContext* ac, void* reply, void* privdata) noexcept {
  std::unique_ptr<std::shared_ptr<Op>> holder(static_cast<std::shared_ptr<Op>*>(privdata));
  auto* c = static_cast<Connection*>(ac->data);
  try {
    if (reply == nullptr) {
      c->finish(**holder, std::unexpected(c->disconnect_reason()));
      return;
    }
    c->backoff_.served();
    const auto& r = *static_cast<const redisReply*>(reply);
    if (r.type == REDIS_REPLY_ERROR) {
      c->finish(**holder, std::unexpected(RedisError::error_reply(std::string(r.str, r.len))));
    } else {
      c->finish(**holder, redis_connection_local::copy_reply(r));
    }
  } catch (...) {
    // Copying the reply ran out of memory; the op's time-out answers the waiter.
  }
}

void Connection::on_handshake_reply(redisAsyncContext* ac, void* reply, void* privdata) noexcept {
  auto* c = static_cast<Connection*>(ac->data);
  if (reply == nullptr) return;  // the context is going away; ev.cleanup reports why
  try {
    const auto& r = *static_cast<const redisReply*>(reply);
    if (r.type == REDIS_REPLY_ERROR) {
      std::string text(r.str, r.len);
      RedisError e = RedisError::error_reply(text);  // the PING's: what a first command would get
      if (privdata == &redis_connection_local::kAuthTag) {
        e = RedisError{RedisError::Kind::Auth, "AUTH: " + text};
      } else if (privdata == &redis_connection_local::kSelectTag) {
        e = RedisError::error_reply("SELECT " + std::to_string(c->settings_->info.database) +
                                    ": " + text);
      }
      // Inside a reply callback hiredis defers the free until the callback returns.
      c->drop_context(std::move(e));
      return;
    }
    if (--c->handshake_pending_ == 0 && c->state_ == State::Connecting) c->on_ready();
  } catch (...) {
    // As in on_reply.
  }
}

}  // namespace kestro::infra::redis::detail
