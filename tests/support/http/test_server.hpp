#pragma once

// A real server on a free port (127.0.0.1 unless `bind` says otherwise, e.g. "[::]:0" for a
// dual-stack listener), on its own multi-threaded io_context, serving one handler until
// shutdown() (or the destructor).

#include <cstdint>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "api/http/handler.hpp"
#include "api/http/http_server.hpp"

namespace kestro::testing_support {

class TestServer {
 public:
  explicit TestServer(api::Handler handler, unsigned threads = 4,
                      std::string_view bind = "127.0.0.1:0");
  ~TestServer();

  std::uint16_t port() const { return port_; }
  boost::asio::io_context& io_context() { return *ioc_; }

  // Starts the graceful shutdown (as the stop signal would).
  void shutdown();
  // Blocks until serving has returned.
  void wait_stopped();
  // True once serving has returned.
  bool stopped();

 private:
  // Kept for the life of the process once the server ends: a database wait a request left
  // behind on a test's own backend may still complete into one of this context's strands.
  std::unique_ptr<boost::asio::io_context> ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::unique_ptr<api::HttpServer> server_;
  std::uint16_t port_ = 0;
  std::future<void> served_;
};

// A one-way gate a handler waits at until the test opens it: each open() lets one wait() pass.
// Used to hold a response (or an event) until the test has seen what came before. Runs on a
// thread of its own, so it can be built before the server.
class Gate {
 public:
  Gate();
  ~Gate();
  app::Awaitable<void> wait();
  void open();         // any thread
  void release_all();  // lets every present and future wait() pass; for tear-down

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;  // outlives every waiter: tests release it before the server ends
};

}  // namespace kestro::testing_support
