// Independent operations awaited together overlap, give their results in argument order and
// never leave one unfinished when the other throws.

#include "runtime/all_of.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace kestro::runtime {
namespace all_of_test {
namespace {

namespace asio = boost::asio;
using Timer = asio::steady_timer;

// Waits until `gate` is cancelled: finishes only if something else runs meanwhile.
asio::awaitable<int> wait_for_gate(Timer& gate, int value) {
  boost::system::error_code ignored;
  co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return value;
}

asio::awaitable<std::string> open_gate(Timer& gate, std::string value) {
  gate.cancel();
  co_return value;
}

asio::awaitable<int> open_gate_then_throw(Timer& gate) {
  gate.cancel();
  throw std::runtime_error("second failed");
  co_return 0;
}

asio::awaitable<void> mark_after_gate(Timer& gate, bool& finished) {
  boost::system::error_code ignored;
  co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  finished = true;
}

asio::awaitable<void> open_gate_void(Timer& gate) {
  gate.cancel();
  co_return;
}

// Runs `work` on a fresh context; a deadline turns a hang (operations run one after the other)
// into a failure instead of a stuck test.
template <typename T>
T run(asio::io_context& ioc, asio::awaitable<T> work) {
  auto done = asio::co_spawn(ioc, std::move(work), asio::use_future);
  ioc.run_for(std::chrono::seconds(30));
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("the operations did not overlap");
  }
  return done.get();
}

TEST(AllOf, OverlapsTheOperationsAndKeepsArgumentOrder) {
  asio::io_context ioc;
  Timer gate(ioc, Timer::time_point::max());
  auto [number, text] =
      run(ioc, all_of(wait_for_gate(gate, 7), open_gate(gate, std::string("second"))));
  EXPECT_EQ(number, 7);
  EXPECT_EQ(text, "second");
}

TEST(AllOf, AFailureIsRethrownOnlyAfterTheOtherFinished) {
  asio::io_context ioc;
  Timer gate(ioc, Timer::time_point::max());
  auto both = [&]() -> asio::awaitable<std::string> {
    try {
      co_await all_of(wait_for_gate(gate, 1), open_gate_then_throw(gate));
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no failure");
  };
  EXPECT_EQ(run(ioc, both()), "second failed");
}

TEST(AllOf, OperationsWithoutResultsOverlapToo) {
  asio::io_context ioc;
  Timer gate(ioc, Timer::time_point::max());
  bool marked = false;
  run(ioc, all_of(mark_after_gate(gate, marked), open_gate_void(gate)));
  EXPECT_TRUE(marked);
}

}  // namespace
}  // namespace all_of_test
}  // namespace kestro::runtime
