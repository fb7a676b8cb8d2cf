#include "infra/probes/timed_check.hpp"

#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestro::infra::probes {
namespace asio = boost::asio;

namespace timed_check_local {
namespace {

app::Awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(ms);  // far from the unsigned 64-bit limit
}

app::Awaitable<app::ProbeOutcome> race(std::string_view service, std::chrono::nanoseconds timeout,
                                       app::Awaitable<std::optional<std::string>> operation) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = std::chrono::steady_clock::now();
  // The loser is cancelled; the clients behind the operations stop waiting when cancelled.
  std::variant<std::optional<std::string>, std::monostate> first =
      co_await (std::move(operation) || sleep_for(timeout));
  const std::uint64_t latency = elapsed_ms(start);
  if (first.index() == 1) {
    co_return app::ProbeOutcome::fail(latency, probe_timeout_message(service, timeout));
  }
  std::optional<std::string>& failure = std::get<0>(first);
  if (failure) co_return app::ProbeOutcome::fail(latency, std::move(*failure));
  co_return app::ProbeOutcome::ok(latency);
}

}  // namespace
}  // namespace timed_check_local

std::string probe_timeout_message(std::string_view service, std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return "timeout " + std::to_string(ms) + " ms consultando " + std::string(service);
}

app::Awaitable<app::ProbeOutcome> timed_check(
    std::string_view service, std::chrono::nanoseconds timeout,
    app::Awaitable<std::optional<std::string>> operation) {
  // On a multi-threaded executor the winner's cancel of the loser and the loser's own completion
  // could run on two threads at once; a strand of its own serialises them.
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  app::ProbeOutcome outcome = co_await asio::co_spawn(
      strand, timed_check_local::race(service, timeout, std::move(operation)), asio::use_awaitable);
  co_return outcome;
}

}  // namespace kestro::infra::probes
