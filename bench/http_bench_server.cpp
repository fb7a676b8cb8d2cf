// Our HTTP frame for http_bench.sh: the real server, router and request layers (CORS, request id,
// correlation id) answering GET /health, without the rest of start-up. With "bare" as the third
// argument, the router alone (no layers), to tell the server's cost from the layers'.
// Usage: http_bench_server PORT THREADS [bare]

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/http_server.hpp"
#include "api/http/router.hpp"
#include "api/routes/api_router.hpp"
#include "api/routes/system.hpp"

namespace {

boost::asio::awaitable<void> forever(boost::asio::any_io_executor ex) {
  boost::asio::steady_timer t(ex, boost::asio::steady_timer::time_point::max());
  co_await t.async_wait(boost::asio::use_awaitable);
}

kestro::api::Handler bare_router() {
  kestro::api::Router r;
  r.route("GET", "/health", &kestro::api::get_health);
  return std::move(r).into_handler();
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8080);
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const bool bare = argc > 3 && std::string(argv[3]) == "bare";
  boost::asio::io_context ioc(threads);
  auto state = std::make_shared<kestro::api::AppState>();
  state->version = "1.0.0-rc.1";
  auto addr = kestro::domain::SocketAddress::parse("127.0.0.1:" + std::to_string(port));
  auto server = kestro::api::HttpServer::bind(
      ioc.get_executor(), *addr, bare ? bare_router() : kestro::api::api_router(state, {}));
  if (!server) return 1;
  // Benchmark only: the server runs until the process is killed.
  boost::asio::co_spawn(ioc, server->serve(forever(ioc.get_executor())), boost::asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
}
