#include "server/serving.hpp"

#include <csignal>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/http_server.hpp"
#include "logging/log.hpp"

namespace kestro::server {

namespace serving_local {
namespace {
constexpr std::string_view kLogTarget = "kestro_server";
}  // namespace
}  // namespace serving_local

struct ShutdownSignal::Impl {
  explicit Impl(const boost::asio::any_io_executor& executor) : signals(executor) {}
  boost::asio::signal_set signals;
};

ShutdownSignal::ShutdownSignal(const boost::asio::any_io_executor& executor)
    : impl_(std::make_unique<Impl>(executor)) {
  boost::system::error_code ec;
  impl_->signals.add(SIGINT, ec);
  if (ec) {
    // Only SIGTERM can stop the server then; shutting down at once would help nobody.
    logging::warn(serving_local::kLogTarget, "no se pudo registrar SIGINT handler",
                  {{"error", ec.message()}});
  }
  ec.clear();
  impl_->signals.add(SIGTERM, ec);
  if (ec) {
    logging::warn(serving_local::kLogTarget, "no se pudo registrar SIGTERM handler",
                  {{"error", ec.message()}});
  }
}

ShutdownSignal::~ShutdownSignal() = default;

boost::asio::awaitable<void> ShutdownSignal::wait() {
  auto [ec, signal_number] =
      co_await impl_->signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)signal_number;
  if (ec) co_return;  // cancelled: serving ended another way
  logging::info(serving_local::kLogTarget, "shutdown signal received");
}

boost::asio::awaitable<std::expected<void, StartupError>> serve_until_stopped(
    domain::SocketAddress addr, api::Handler router) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto server = api::HttpServer::bind(executor, addr, std::move(router));
  if (!server) {
    co_return std::unexpected(StartupError(server.error().cause).context("bind " + addr.to_string()));
  }
  // Registered before the listening line, so a supervisor that signals as soon as it reads the
  // line gets the graceful stop, not the default death.
  ShutdownSignal stop(executor);
  // The configured address: port 0 is logged as 0, not as the port the system chose.
  logging::info(serving_local::kLogTarget, "kestro-server listening", {{"addr", addr.to_string()}});
  try {
    co_await server->serve(stop.wait());
  } catch (const std::exception& e) {
    co_return std::unexpected(StartupError(e.what()).context("serve loop terminó con error"));
  }
  logging::info(serving_local::kLogTarget, "kestro-server stopped cleanly");
  co_return std::expected<void, StartupError>{};
}

}  // namespace kestro::server
