#include "infra/redis/redis_client.hpp"

#include <atomic>
#include <cassert>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/redis/connection.hpp"

namespace kestro::infra::redis {
namespace asio = boost::asio;

struct RedisClient::Impl {
  Impl(const asio::any_io_executor& executor, ConnectionInfo info, ClientOptions options)
      : settings(
            std::make_shared<const detail::Settings>(detail::Settings{std::move(info), options})) {
    const std::size_t n = options.connections == 0 ? 1 : options.connections;
    connections.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      connections.push_back(std::make_shared<detail::Connection>(executor, settings));
    }
  }
  ~Impl() {
    for (auto& c : connections) c->close();
  }

  // In turn, passing over a connection that is down while another is up: a command never
  // waits for a reconnect the others make unnecessary, and the one passed over is told to come
  // back (after its pause, if it is in one). With none up, the command goes to the turn's own
  // connection, which connects for it, or in a pause has it wait for the next attempt or fails
  // it at once (Connection::submit).
  const std::shared_ptr<detail::Connection>& pick() {
    const std::size_t n = connections.size();
    const std::size_t turn = next.fetch_add(1, std::memory_order_relaxed);
    const auto& own = connections[turn % n];
    if (n == 1 || own->is_ready()) return own;
    own->warm();
    for (std::size_t i = 1; i < n; ++i) {
      const auto& other = connections[(turn + i) % n];
      if (other->is_ready()) return other;
    }
    return own;
  }

  std::shared_ptr<const detail::Settings> settings;
  std::vector<std::shared_ptr<detail::Connection>> connections;
  std::atomic<std::size_t> next{0};
};

namespace redis_client_local {
namespace {

using Result = RedisClient::Result;

struct Submit {
  template <typename Handler>
  void operator()(Handler&& handler, std::shared_ptr<detail::Connection> connection,
                  std::vector<std::string> args) const {
    // The awaiting coroutine's executor, taken before the handler's type is erased.
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    connection->submit(std::move(args), detail::Handler(std::forward<Handler>(handler)), executor);
  }
};

// The frame owns the client's state, so a command outlives the RedisClient it came from.
app::Awaitable<Result> run_on([[maybe_unused]] std::shared_ptr<RedisClient::Impl> impl,
                              std::shared_ptr<detail::Connection> connection,
                              std::vector<std::string> args) {
  assert(!args.empty());
  if (args.empty()) co_return std::unexpected(RedisError::unexpected_reply("empty command"));
  Result result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      Submit{}, asio::use_awaitable, std::move(connection), std::move(args));
  co_return result;
}

bool is_noscript(const Result& r) {
  return !r && r.error().kind == RedisError::Kind::ErrorReply &&
         r.error().detail.starts_with("NOSCRIPT");
}

// Both tries go to one connection: the fallback then follows the refusal it answers.
app::Awaitable<Result> run_eval(std::shared_ptr<RedisClient::Impl> impl,
                                std::shared_ptr<detail::Connection> connection, Script script,
                                std::vector<std::string> keys, std::vector<std::string> args) {
  std::vector<std::string> argv;
  argv.reserve(3 + keys.size() + args.size());
  argv.push_back("EVALSHA");
  argv.push_back(script.sha1());
  argv.push_back(std::to_string(keys.size()));
  for (auto& k : keys) argv.push_back(std::move(k));
  for (auto& a : args) argv.push_back(std::move(a));
  Result first = co_await run_on(impl, connection, argv);
  if (!is_noscript(first)) co_return first;
  argv[0] = "EVAL";
  argv[1] = script.text();
  Result second = co_await run_on(std::move(impl), std::move(connection), std::move(argv));
  co_return second;
}

}  // namespace
}  // namespace redis_client_local

RedisClient::RedisClient(const asio::any_io_executor& executor, ConnectionInfo info,
                         ClientOptions options)
    : impl_(std::make_shared<Impl>(executor, std::move(info), options)) {}

app::Awaitable<RedisClient::Result> RedisClient::command_argv(
    std::vector<std::string> argv) const {
  return redis_client_local::run_on(impl_, impl_->pick(), std::move(argv));
}

app::Awaitable<RedisClient::Result> RedisClient::eval_script(
    Script script, std::vector<std::string> keys, std::vector<std::string> args) const {
  return redis_client_local::run_eval(impl_, impl_->pick(), std::move(script), std::move(keys),
                                      std::move(args));
}

const ConnectionInfo& RedisClient::info() const { return impl_->settings->info; }
const ClientOptions& RedisClient::options() const { return impl_->settings->options; }

std::expected<RedisClient, RedisClientBuildError> build_redis_client(
    const asio::any_io_executor& executor, std::string_view url, ClientOptions options) {
  auto info = parse_redis_url(url);
  if (!info) {
    return std::unexpected(RedisClientBuildError{std::string(kRedisUrlContext), info.error()});
  }
  return RedisClient(executor, std::move(*info), options);
}

}  // namespace kestro::infra::redis
