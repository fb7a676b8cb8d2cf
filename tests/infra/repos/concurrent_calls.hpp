#pragma once

// Running many repository calls at once on the test's io_context.

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestro::infra::identity_testing {

// Runs `count` copies of `make_op()` at once (each on its own pooled connection while one is
// free) and gives their results in completion order. T must be default-constructible.
template <typename T, typename MakeOp>
boost::asio::awaitable<std::vector<T>> run_concurrently(int count, MakeOp make_op) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
  std::vector<T> results;
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(executor, make_op(), [&](std::exception_ptr e, T r) {
      if (e) std::rethrow_exception(e);
      results.push_back(std::move(r));
      if (results.size() == static_cast<std::size_t>(count)) all_done.cancel();
    });
  }
  auto [ec] = co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // cancelled by the last completion
  co_return results;
}

}  // namespace kestro::infra::identity_testing
