#pragma once

// Runs one coroutine to completion on a private io_context and returns its result, so a test can
// call an asynchronous port like a function.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestro::testing_support {

namespace detail {
// co_spawn needs a default-constructible result; records holding typed ids have none, so the
// result travels inside an optional.
template <typename T>
boost::asio::awaitable<std::optional<T>> into_optional(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace detail

template <typename T>
T run_blocking(boost::asio::awaitable<T> op) {
  boost::asio::io_context ioc;
  if constexpr (std::is_void_v<T>) {
    auto future = boost::asio::co_spawn(ioc, std::move(op), boost::asio::use_future);
    ioc.run();
    future.get();
  } else {
    auto future =
        boost::asio::co_spawn(ioc, detail::into_optional(std::move(op)), boost::asio::use_future);
    ioc.run();
    return *future.get();
  }
}

}  // namespace kestro::testing_support
