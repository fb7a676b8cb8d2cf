#pragma once

// Awaitable<T> without pulling Asio's headers into every port header: port and use-case headers
// include this; .cpp files that co_await include <boost/asio/awaitable.hpp>.

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace kestro::app {

template <typename T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace kestro::app
