#pragma once

// The last stage of serve mode: bind, serve until SIGTERM or an interrupt, drain, stop.

#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/http/handler.hpp"
#include "domain/net.hpp"
#include "server/startup_error.hpp"

namespace kestro::server {

// The stop signals. Registers SIGTERM and SIGINT when built and keeps them registered while it
// lives, so later signals change nothing (the process keeps draining).
class ShutdownSignal {
 public:
  explicit ShutdownSignal(const boost::asio::any_io_executor& executor);
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Completes when the first stop signal arrives, after logging "shutdown signal received".
  // Cancelled, it completes without a word.
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Binds `addr` (failing with the context "bind <addr>"), logs "kestro-server listening", serves
// `router` until a stop signal, drains every connection and logs "kestro-server stopped cleanly".
boost::asio::awaitable<std::expected<void, StartupError>> serve_until_stopped(
    domain::SocketAddress addr, api::Handler router);

}  // namespace kestro::server
