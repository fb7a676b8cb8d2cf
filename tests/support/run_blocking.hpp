#pragma once

// Runs one coroutine to completion on a private io_context and returns its result, so a test can
// call an asynchronous port like a function.

#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kestro::testing_support {

template <typename T>
T run_blocking(boost::asio::awaitable<T> op) {
  boost::asio::io_context ioc;
  auto future = boost::asio::co_spawn(ioc, std::move(op), boost::asio::use_future);
  ioc.run();
  return future.get();
}

}  // namespace kestro::testing_support
