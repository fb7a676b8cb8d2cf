// Concurrent verifies under one name run once; nothing is kept once the run ends.

#include "api/middleware/shared_verifies.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kestro::api {
namespace shared_verifies_test {
namespace {

namespace asio = boost::asio;
using Result = SharedVerifies::Result;

// A verify that waits at a gate, so callers pile up behind it, then answers `answer`.
struct GatedVerify {
  // The io_context the gate timer runs on. It must outlive every coroutine started with this
  // verify.
  asio::io_context& ioc;
  // An expiry at the maximum time point means the wait ends only when the gate is cancelled or
  // re-armed; a minimum expiry lets it through at once.
  asio::steady_timer gate{ioc, asio::steady_timer::time_point::max()};
  // Counts started verifies, which is how the tests see whether callers shared one run or each ran
  // their own.
  int calls = 0;
  bool answer = true;
  bool throws = false;

  // The callable captures this, so the GatedVerify must outlive every run that holds it.
  SharedVerifies::Verify verify() {
    return [this]() -> app::Awaitable<Result> { return run(); };
  }
  app::Awaitable<Result> run() {
    ++calls;
    boost::system::error_code ec;
    // redirect_error keeps the cancellation error from throwing, so cancel() simply opens the
    // gate.
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Thrown after the gate so that waiters can queue up behind a leader that then fails.
    if (throws) throw std::runtime_error("hasher blew up");
    co_return answer;
  }
};

// result stays empty when run threw; threw records that the runtime_error reached the caller.
struct Caller {
  std::optional<Result> result;
  bool threw = false;
};

// Spawns a detached coroutine. The name is copied, but shared and caller are held by reference and
// must outlive the io_context's polling.
void start(asio::io_context& ioc, SharedVerifies& shared, const std::string& name,
           SharedVerifies::Verify verify, Caller& caller) {
  auto call = [&shared, name, verify = std::move(verify), &caller]() -> asio::awaitable<void> {
    try {
      caller.result = co_await shared.run(name, verify);
    } catch (const std::runtime_error&) {
      caller.threw = true;
    }
  };
  asio::co_spawn(ioc, call, asio::detached);
}

// Runs twice so that a false answer is shown to be shared the same way as a true one.
TEST(SharedVerifies, ConcurrentCallersUnderOneNameShareOneVerify) {
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    asio::io_context ioc;
    SharedVerifies shared;
    GatedVerify gated{ioc};
    gated.answer = answer;
    std::vector<Caller> callers(50);
    for (auto& c : callers) start(ioc, shared, "key-a", gated.verify(), c);
    // poll runs ready work without blocking. Here the leader is parked on the gate and the other
    // 49 callers are parked behind it, so one verify and one in-flight entry exist.
    ioc.poll();
    EXPECT_EQ(gated.calls, 1);
    EXPECT_EQ(shared.in_flight(), 1U);
    gated.gate.cancel();
    // Opening the gate lets the single verify answer all 50 callers, after which no entry stays in
    // flight.
    ioc.poll();
    for (const auto& c : callers) {
      ASSERT_TRUE(c.result.has_value());
      ASSERT_TRUE(c.result->has_value());
      EXPECT_EQ(**c.result, answer);
    }
    EXPECT_EQ(shared.in_flight(), 0U);
  }
}

TEST(SharedVerifies, DifferentNamesRunApartAndAnEndedRunIsNotReused) {
  asio::io_context ioc;
  SharedVerifies shared;
  GatedVerify a{ioc};
  GatedVerify b{ioc};
  b.answer = false;
  Caller first_a;
  Caller first_b;
  start(ioc, shared, "key-a", a.verify(), first_a);
  start(ioc, shared, "key-b", b.verify(), first_b);
  // Two names give two in-flight runs and two verify calls, each answering on its own.
  ioc.poll();
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  a.gate.cancel();
  b.gate.cancel();
  ioc.poll();
  ASSERT_TRUE(first_a.result && first_b.result);
  EXPECT_TRUE(**first_a.result);
  EXPECT_FALSE(**first_b.result);

  // The next request under a name verifies again: a failed answer above is not kept.
  GatedVerify again{ioc};
  // An expiry already in the past lets this verify answer without being cancelled.
  again.gate.expires_at(asio::steady_timer::time_point::min());
  Caller second_b;
  // poll returned for lack of work, which leaves the io_context stopped; without restart the next
  // poll would run nothing.
  ioc.restart();
  start(ioc, shared, "key-b", again.verify(), second_b);
  ioc.poll();
  EXPECT_EQ(again.calls, 1);
  ASSERT_TRUE(second_b.result && second_b.result->has_value());
  EXPECT_TRUE(**second_b.result);
}

// A leader that ends without an answer leaves no waiter behind: each runs its own verify.
TEST(SharedVerifies, WaitersVerifyThemselvesWhenTheLeaderFails) {
  asio::io_context ioc;
  SharedVerifies shared;
  GatedVerify leader{ioc};
  leader.throws = true;
  GatedVerify own{ioc};
  own.gate.expires_at(asio::steady_timer::time_point::min());
  Caller first;
  start(ioc, shared, "key-a", leader.verify(), first);
  // The leader is started and parked first, so the three later callers join its run instead of
  // starting their own.
  ioc.poll();
  std::vector<Caller> waiters(3);
  for (auto& w : waiters) start(ioc, shared, "key-a", own.verify(), w);
  ioc.poll();
  // None of the waiters has run its own verify while the leader is still pending.
  EXPECT_EQ(own.calls, 0);
  leader.gate.cancel();
  ioc.poll();
  EXPECT_TRUE(first.threw);
  // After the leader throws, each of the three waiters runs its own verify rather than inheriting
  // the exception.
  EXPECT_EQ(own.calls, 3);
  for (const auto& w : waiters) {
    ASSERT_TRUE(w.result && w.result->has_value());
    EXPECT_TRUE(**w.result);
  }
  EXPECT_EQ(shared.in_flight(), 0U);
}

}  // namespace
}  // namespace shared_verifies_test
}  // namespace kestro::api
