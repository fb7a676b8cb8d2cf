#pragma once

// Awaits independent operations at once on the caller's executor and gives back every result in
// argument order, so a request's unrelated round trips overlap instead of adding up:
//
//   auto [role, enrolment] = co_await runtime::all_of(members.role_of(o, u), mfa.find(o, u));
//
// Both operations always run to their end, even when one of them throws; the first exception (in
// argument order) is then rethrown. A result type must be default-constructible.

#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestro::runtime {

template <typename A, typename B>
boost::asio::awaitable<std::tuple<A, B>> all_of(boost::asio::awaitable<A> a,
                                                boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(a), asio::deferred),
      asio::co_spawn(executor, std::move(b), asio::deferred));
  auto [order, a_failed, a_result, b_failed, b_result] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (a_failed) std::rethrow_exception(a_failed);
  if (b_failed) std::rethrow_exception(b_failed);
  co_return std::tuple<A, B>(std::move(a_result), std::move(b_result));
}

inline boost::asio::awaitable<void> all_of(boost::asio::awaitable<void> a,
                                           boost::asio::awaitable<void> b) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(a), asio::deferred),
      asio::co_spawn(executor, std::move(b), asio::deferred));
  auto [order, a_failed, b_failed] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (a_failed) std::rethrow_exception(a_failed);
  if (b_failed) std::rethrow_exception(b_failed);
}

}  // namespace kestro::runtime
