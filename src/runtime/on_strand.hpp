#pragma once

// Runs an operation on a strand of the caller's executor. Awaitable operators (`a || b`) and
// parallel groups start their branches on the current executor: on a bare executor of a
// multi-threaded io_context a branch can complete, and cancel the others, on one thread while
// the group is still setting up their cancellation on another. On a strand they take turns.
//
//   auto ran = co_await runtime::on_strand(run_with_deadline(...));  // uses `||` inside
//
// Not for an operation its caller may cancel: Asio hands a cancellation to the strand by posting
// it, and it can land after the operation has ended and its state is gone. The result type must
// be default-constructible (co_spawn's rule).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestro::runtime {

template <typename T>
boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

}  // namespace kestro::runtime
