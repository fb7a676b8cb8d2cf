#pragma once

// The Redis client every Redis-backed adapter shares. Construction does no I/O: the first command
// opens the connection. Commands from any number of coroutines are pipelined on a few persistent
// connections, taken in turn and passing over one that is down while another is up; each waits
// at most the connect limit for a connection and the response limit for its reply. A reply that
// comes late drops its own connection only (every command still waiting on it fails).
//
// A connection that is lost or cannot be opened is tried again after a pause, from 50 ms and
// doubling up to 2 s while attempts keep failing, short again only once a connection has stayed
// up about a second with commands answered, so a server that accepts and then refuses (Redis at
// maxclients), or answers the handshake and then drops the client, is not hammered. A lost
// connection comes back on its own after the pause; after a failed attempt, only when a command
// needs it.
// A command that finds every connection down waits for the next attempt when that leaves it half
// its connect limit, and otherwise fails at once with what the last attempt met. Copies are cheap
// and share the connections, which close when the last copy is gone.
//
//   auto set = co_await client.command("SET", key, value, "PX", 1000);
//   auto decision = co_await client.eval_script(kScript, redis::keys(key), redis::args(60));
//
// Arguments are texts or integers (sent in decimal). The variadic forms exist because g++ 12
// cannot compile a braced list inside a co_await expression ("array used as initializer").
// Results resume the awaiting coroutine on its own executor. A top-level error reply comes back
// as RedisError::Kind::ErrorReply.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "application/ports/async.hpp"
#include "infra/redis/redis_error.hpp"
#include "infra/redis/redis_url.hpp"
#include "infra/redis/reply.hpp"
#include "infra/redis/script.hpp"

namespace kestro::infra::redis {

// A command argument: text (sent unchanged, any bytes) or an integer (sent in decimal).
template <typename T>
concept CommandArg = std::constructible_from<std::string, T> ||
    (std::integral<std::remove_cvref_t<T>> && !std::same_as<std::remove_cvref_t<T>, bool> &&
     !std::same_as<std::remove_cvref_t<T>, char>);

// The argument list of a command, or the KEYS / ARGV of a script.
template <CommandArg... A>
std::vector<std::string> args(A&&... a) {
  std::vector<std::string> out;
  out.reserve(sizeof...(A));
  auto append = [&out]<typename T>(T&& v) {
    if constexpr (std::constructible_from<std::string, T>) {
      out.emplace_back(std::forward<T>(v));
    } else {
      out.push_back(std::to_string(v));
    }
  };
  (append(std::forward<A>(a)), ...);
  return out;
}
template <CommandArg... A>
std::vector<std::string> keys(A&&... a) {
  return args(std::forward<A>(a)...);
}

struct ClientOptions {
  // Covers name resolution, the TCP connect and the handshake: AUTH and SELECT, or else a PING,
  // whose reply must also come within response_timeout.
  std::chrono::milliseconds connect_timeout{1000};
  // From the moment a command is sent on an open connection.
  std::chrono::milliseconds response_timeout{500};
  // Persistent connections, used in turn. Redis runs commands one at a time, so more than a
  // few only spreads reply parsing over threads; more than one keeps a stall of one connection
  // from failing every command (the server uses one per I/O thread).
  std::size_t connections = 1;
};

class RedisClient {
 public:
  using Result = std::expected<Reply, RedisError>;

  RedisClient(const boost::asio::any_io_executor& executor, ConnectionInfo info,
              ClientOptions options = {});

  // One command; every argument travels as bytes, unchanged (binary-safe).
  template <CommandArg... A>
  requires(sizeof...(A) > 0) app::Awaitable<Result> command(A&&... a)
  const { return command_argv(args(std::forward<A>(a)...)); }
  // The same with an argument list built at run time (not empty).
  app::Awaitable<Result> command_argv(std::vector<std::string> argv) const;

  // EVALSHA with the script's digest; when the server does not know the script (NOSCRIPT), EVAL
  // with its text, which also loads it for the next call. Both go to one connection.
  app::Awaitable<Result> eval_script(Script script, std::vector<std::string> keys,
                                     std::vector<std::string> args) const;

  const ConnectionInfo& info() const;
  const ClientOptions& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The context a refused URL is reported in, then the parser's text.
inline constexpr std::string_view kRedisUrlContext =
    "KESTRO_REDIS_URL inválida (revisar formato redis://...)";

struct RedisClientBuildError {
  std::string context;  // kRedisUrlContext
  std::string cause;    // the parser's text
};

// Parses `url` and builds the client without connecting.
std::expected<RedisClient, RedisClientBuildError> build_redis_client(
    const boost::asio::any_io_executor& executor, std::string_view url, ClientOptions options = {});

}  // namespace kestro::infra::redis
