#pragma once

// One persistent hiredis connection driven from Asio. Private to the Redis client.
//
// Every hiredis call and callback runs on the connection's strand. hiredis owns the socket: the
// stream_descriptor only waits for readiness and is released before hiredis closes the fd. After
// a failed connect or a lost connection hiredis frees the context itself (pending callbacks get
// a NULL reply first, then ev.cleanup runs); we forget our pointer in ev.cleanup.
//
// A connection is ready once the server has answered its handshake (AUTH and SELECT, or a PING
// when there is neither): a server that accepts and then refuses, as Redis does at maxclients,
// never counts as working. After a failed attempt or a lost connection the next attempt waits a
// pause that grows while attempts keep failing (50 ms doubling to 2 s) and is short again only
// once a connection has stayed up a second and had commands answered: a server that answers the
// handshake and then drops the client is not reconnected to in a loop (ReconnectBackoff). A lost
// connection comes back on its own after the pause; after a failed attempt the next one is made
// only for a command (waiting or turned away) or a warm().

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "infra/redis/reconnect_backoff.hpp"
#include "infra/redis/redis_client.hpp"

struct redisAsyncContext;

namespace kestro::infra::redis::detail {

using Result = RedisClient::Result;
using Handler = boost::asio::any_completion_handler<void(Result)>;

struct Settings {
  ConnectionInfo info;
  ClientOptions options;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const boost::asio::any_io_executor& executor,
             std::shared_ptr<const Settings> settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Any thread. Sends `args`, connecting first if needed; `handler` runs on `handler_executor`.
  // A command waits at most the connect limit for the connection. While a pause runs, it waits
  // for the next attempt if that leaves it half its limit, and otherwise fails at once with what
  // the last attempt met.
  void submit(std::vector<std::string> args, Handler handler,
              const boost::asio::any_io_executor& handler_executor);
  // Any thread. Fails what is pending and drops the connection; used when the client goes away.
  void close();
  // Any thread. Connected and handshaken, as far as the strand last saw.
  bool is_ready() const { return ready_.load(std::memory_order_relaxed); }
  // Any thread. Starts connecting when the connection is down and nothing is under way (or, in a
  // pause, as soon as it ends), so it comes back without a command having to wait for it.
  void warm();

 private:
  struct Op;
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::any_io_executor>;
  // Idle: down, and may connect now. Paused: down, and no attempt before retry_at_.
  enum class State { Idle, Connecting, Ready, Paused };

  void start(const std::shared_ptr<Op>& op);
  void enqueue(const std::shared_ptr<Op>& op);
  void on_wait_timeout(const std::shared_ptr<Op>& op);
  void begin_connect();
  void on_resolved(std::uint64_t attempt, const boost::system::error_code& ec,
                   const boost::asio::ip::tcp::resolver::results_type& results);
  void open_context(const std::string& address);
  void send_handshake();
  void on_connect_timeout(std::uint64_t attempt, const boost::system::error_code& ec);
  void limit_handshake_reply();
  void on_ready();
  void issue(const std::shared_ptr<Op>& op);
  void on_reply_timeout(const std::shared_ptr<Op>& op);
  void fail_connect(const RedisError& error);
  void back_off(RedisError reason, bool wanted);
  void on_retry_due(const boost::system::error_code& ec);
  RedisError connect_timeout_error() const;
  void drop_context(RedisError reason);
  void finish(Op& op, Result result);
  RedisError disconnect_reason() const;
  void do_close();
  void set_state(State state);

  // hiredis event hooks.
  void arm_read();
  void arm_write();
  void on_readable(std::uint64_t generation, const boost::system::error_code& ec);
  void on_writable(std::uint64_t generation, const boost::system::error_code& ec);
  void on_cleanup();
  static void ev_add_read(void* self) noexcept;
  static void ev_del_read(void* self) noexcept;
  static void ev_add_write(void* self) noexcept;
  static void ev_del_write(void* self) noexcept;
  static void ev_cleanup(void* self) noexcept;
  static void on_connect(const redisAsyncContext* ac, int status) noexcept;
  static void on_reply(redisAsyncContext* ac, void* reply, void* privdata) noexcept;
  static void on_handshake_reply(redisAsyncContext* ac, void* reply, void* privdata) noexcept;

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<const Settings> settings_;
  boost::asio::posix::stream_descriptor fd_;
  boost::asio::steady_timer connect_timer_;
  boost::asio::steady_timer retry_timer_;
  boost::asio::ip::tcp::resolver resolver_;

  State state_ = State::Idle;
  redisAsyncContext* ac_ = nullptr;          // set only while hiredis has not freed it
  std::deque<std::shared_ptr<Op>> waiting_;  // sent once the connection is ready
  std::optional<RedisError> reset_reason_;   // why we are dropping the context
  // Pauses between attempts: 50 ms doubling to 2 s, short again once a connection has served.
  ReconnectBackoff backoff_{std::chrono::milliseconds(50), std::chrono::seconds(2),
                            std::chrono::seconds(1)};
  std::chrono::steady_clock::time_point retry_at_;          // end of the current pause
  std::chrono::steady_clock::time_point connect_deadline_;  // of the attempt under way
  std::optional<RedisError> last_failure_;  // answered at once to commands that cannot wait
  bool wanted_ = false;          // asked for during a pause: the next attempt starts when it ends
  bool ping_handshake_ = false;  // the handshake is a PING, answered within the reply limit
  bool reply_limit_armed_ = false;  // connect_timer_ now runs to the PING's reply limit
  std::uint64_t attempt_ = 0;       // connect attempts; stale resolver/timer results are ignored
  std::uint64_t generation_ = 0;    // contexts; stale readiness waits are ignored
  int handshake_pending_ = 0;
  bool want_read_ = false;
  bool want_write_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool destroying_ = false;
  std::atomic<bool> ready_{false};  // state_ == Ready, for pickers on other threads
};

}  // namespace kestro::infra::redis::detail
