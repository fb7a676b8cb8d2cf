#pragma once

// One persistent hiredis connection driven from Asio. Private to the Redis client.
//
// Every hiredis call and callback runs on the connection's strand. hiredis owns the socket: the
// stream_descriptor only waits for readiness and is released before hiredis closes the fd. After
// a failed connect or a lost connection hiredis frees the context itself (pending callbacks get
// a NULL reply first, then ev.cleanup runs); we forget our pointer in ev.cleanup.

#include <atomic>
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

  // Any thread. Sends `args` (connecting first if needed); `handler` runs on `handler_executor`.
  void submit(std::vector<std::string> args, Handler handler,
              const boost::asio::any_io_executor& handler_executor);
  // Any thread. Fails what is pending and drops the connection; used when the client goes away.
  void close();
  // Any thread. Connected and handshaken, as far as the strand last saw.
  bool is_ready() const { return ready_.load(std::memory_order_relaxed); }
  // Any thread. Starts connecting when the connection is down and nothing is under way, so it
  // comes back without a command having to wait for it.
  void warm();

 private:
  struct Op;
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::any_io_executor>;
  enum class State { Idle, Connecting, Ready };

  void start(const std::shared_ptr<Op>& op);
  void begin_connect();
  void on_resolved(std::uint64_t attempt, const boost::system::error_code& ec,
                   const boost::asio::ip::tcp::resolver::results_type& results);
  void open_context(const std::string& address);
  void send_handshake();
  void on_connect_timeout(std::uint64_t attempt, const boost::system::error_code& ec);
  void on_ready();
  void issue(const std::shared_ptr<Op>& op);
  void on_reply_timeout(const std::shared_ptr<Op>& op);
  void fail_connect(const RedisError& error);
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
  boost::asio::ip::tcp::resolver resolver_;

  State state_ = State::Idle;
  redisAsyncContext* ac_ = nullptr;          // set only while hiredis has not freed it
  std::deque<std::shared_ptr<Op>> waiting_;  // sent once the connection is ready
  std::optional<RedisError> reset_reason_;   // why we are dropping the context
  std::uint64_t attempt_ = 0;     // connect attempts; stale resolver/timer results are ignored
  std::uint64_t generation_ = 0;  // contexts; stale readiness waits are ignored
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
