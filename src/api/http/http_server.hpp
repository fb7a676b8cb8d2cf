#pragma once

// The HTTP server: one listening socket serving HTTP/1.1 (keep-alive) and cleartext HTTP/2 with
// prior knowledge, told apart by the connection preface. Every connection runs in its own task;
// the requests of one HTTP/2 connection run concurrently. There is no time-out and no cap on
// connections. Shutdown is graceful: accepting stops, every request in flight runs to its end
// (event streams included), idle keep-alive connections close at once, HTTP/2 connections get a
// GOAWAY; serving returns when the last connection has ended.

#include <expected>
#include <memory>
#include <string>

#include "api/http/handler.hpp"
#include "application/ports/async.hpp"
#include "domain/net.hpp"

namespace kestro::api {

struct BindFailure {
  std::string cause;  // the operating system's error text
};

class HttpServer {
 public:
  // Opens the listener on `addr` (no name resolution). `handler` answers every request.
  static std::expected<HttpServer, BindFailure> bind(const boost::asio::any_io_executor& executor,
                                                     const domain::SocketAddress& addr,
                                                     Handler handler);

  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;
  ~HttpServer();

  // The bound address, with the port the system chose when asked for port 0.
  domain::SocketAddress local_address() const;

  // Serves until `shutdown_trigger` completes (or shutdown() is called), then drains. Returns
  // once every connection has ended. Call once.
  app::Awaitable<void> serve(app::Awaitable<void> shutdown_trigger);

  // Starts the graceful shutdown. Any thread; later calls change nothing.
  void shutdown();

 private:
  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestro::api
