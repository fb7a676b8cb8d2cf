#pragma once

// An io_context run by background threads, for benchmarks that drive coroutines from the
// benchmark's own thread and wait for each result.

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kestro::bench {

class IoRunner {
 public:
  explicit IoRunner(int threads = 1) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~IoRunner() { stop(); }
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::io_context& context() { return ioc_; }

  // Runs `op` on the context and waits for its result.
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return std::move(*boost::asio::co_spawn(ioc_, into_optional(std::move(op)),
                                            boost::asio::use_future)
                          .get());
  }

  // Lets the context finish its work and joins the threads; later calls do nothing.
  void stop() {
    guard_.reset();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  // use_future wants a default-constructible result.
  template <typename T>
  static boost::asio::awaitable<std::optional<T>> into_optional(boost::asio::awaitable<T> op) {
    co_return co_await std::move(op);
  }

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
};

}  // namespace kestro::bench
