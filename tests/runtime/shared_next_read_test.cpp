// Requests for one key share reads, but never one that started before they arrived: a request
// that comes while a read is in flight gets the next read, which serves every such request.

#include "runtime/shared_next_read.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/shared_next_read_state.hpp"
#include "support/log_capture.hpp"

namespace kestro::runtime {
namespace shared_next_read_test {
namespace {

namespace asio = boost::asio;

// The stored value the reads see, and each read held at its own gate until released: a read
// answers what was stored when it started.
struct Store {
  explicit Store(asio::io_context& io) : ioc(io) {}
  asio::io_context& ioc;
  int value = 0;
  std::vector<std::unique_ptr<asio::steady_timer>> gates;  // one per read started
  bool throw_next = false;

  asio::awaitable<int> read() {
    const int seen = value;
    const bool fail = std::exchange(throw_next, false);
    gates.push_back(std::make_unique<asio::steady_timer>(ioc, asio::steady_timer::time_point::max()));
    asio::steady_timer& gate = *gates.back();
    boost::system::error_code ec;
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (fail) throw std::runtime_error("read failed");
    co_return seen;
  }
  void release(std::size_t read) { gates.at(read)->cancel(); }
};

struct Caller {
  std::optional<int> result;
  bool threw = false;
};

void start(asio::io_context& ioc, SharedNextRead<int>& shared, std::string key, Store& store,
           Caller& caller) {
  auto call = [&shared, key, &store, &caller]() -> asio::awaitable<void> {
    try {
      caller.result = co_await shared.run(key, [&store] { return store.read(); });
    } catch (const std::runtime_error&) {
      caller.threw = true;
    }
  };
  asio::co_spawn(ioc, call, asio::detached);
}

TEST(SharedNextRead, RequestsArrivingDuringAReadShareTheNextOne) {
  asio::io_context ioc;
  SharedNextRead<int> shared;
  Store store(ioc);
  store.value = 1;
  Caller first;
  start(ioc, shared, "k", store, first);
  ioc.poll();
  ASSERT_EQ(store.gates.size(), 1u);

  // Changed after the first read started, before these requests arrived: they must see it.
  store.value = 2;
  std::vector<Caller> later(5);
  for (auto& c : later) start(ioc, shared, "k", store, c);
  ioc.poll();
  EXPECT_EQ(store.gates.size(), 1u);  // they wait for the next read, not a read each
  EXPECT_FALSE(later.front().result);

  store.release(0);
  ioc.poll();
  EXPECT_EQ(first.result, 1);
  ASSERT_EQ(store.gates.size(), 2u);  // the next read started once the first returned
  store.value = 3;                    // after the next read started: not seen by it
  store.release(1);
  ioc.poll();
  for (const auto& c : later) EXPECT_EQ(c.result, 2);
  EXPECT_EQ(shared.reads_started(), 2u);
  EXPECT_EQ(shared.keys_in_flight(), 0u);

  // Nothing is kept: the next request reads afresh.
  Caller fresh;
  ioc.restart();
  start(ioc, shared, "k", store, fresh);
  ioc.poll();
  store.release(2);
  ioc.poll();
  EXPECT_EQ(fresh.result, 3);
}

TEST(SharedNextRead, KeysAreReadApart) {
  asio::io_context ioc;
  SharedNextRead<int> shared;
  Store a(ioc);
  Store b(ioc);
  a.value = 10;
  b.value = 20;
  Caller on_a;
  Caller on_b;
  start(ioc, shared, "a", a, on_a);
  start(ioc, shared, "b", b, on_b);
  ioc.poll();
  EXPECT_EQ(a.gates.size(), 1u);
  EXPECT_EQ(b.gates.size(), 1u);
  EXPECT_EQ(shared.keys_in_flight(), 2u);
  b.release(0);
  ioc.poll();
  EXPECT_EQ(on_b.result, 20);
  EXPECT_FALSE(on_a.result);
  a.release(0);
  ioc.poll();
  EXPECT_EQ(on_a.result, 10);
}

// A read that fails fails its own request; the others of its group start over and are served
// by reads that start after the failure, none left waiting.
TEST(SharedNextRead, WaitersOfAFailedReadStartOver) {
  asio::io_context ioc;
  SharedNextRead<int> shared;
  Store store(ioc);
  store.value = 7;
  Caller first;
  start(ioc, shared, "k", store, first);
  ioc.poll();
  std::vector<Caller> group(3);
  for (auto& c : group) start(ioc, shared, "k", store, c);
  ioc.poll();
  store.throw_next = true;  // the group's read, started when the first returns, fails
  store.release(0);
  ioc.poll();
  EXPECT_EQ(first.result, 7);
  ASSERT_EQ(store.gates.size(), 2u);
  store.value = 8;
  store.release(1);
  ioc.poll();
  EXPECT_TRUE(group[0].threw);
  // The two left started over: one read now, and the other waits for the read after it.
  for (std::size_t read = 2; read < 4; ++read) {
    ASSERT_EQ(store.gates.size(), read + 1);
    store.release(read);
    ioc.poll();
  }
  EXPECT_EQ(group[1].result, 8);
  EXPECT_EQ(group[2].result, 8);
  EXPECT_EQ(shared.keys_in_flight(), 0u);
}

asio::awaitable<void> wake_up(WakeSignal& signal, bool& woke) {
  co_await signal.wait();
  woke = true;
}

// Whether `signal` was set: a wait on it returns at once.
bool was_woken(asio::io_context& ioc, WakeSignal& signal) {
  bool woke = false;
  asio::co_spawn(ioc, wake_up(signal, woke), asio::detached);
  ioc.poll();
  return woke;
}

// A read that lands hands its key's slot on to the next group. A read that is not its key's
// running one (the slot gone, or held by another read) breaks the bookkeeping, which no call
// sequence should do, in a release build too: the slot is then left to the read that owns it,
// and the stray read's waiters are woken to start over (no value of doubtful timing, nobody left
// waiting), with an error logged.
TEST(SharedNextReadsLanding, HandsTheSlotOnOrLeavesABrokenOneAloneWakingTheWaiters) {
  using shared_next_read_detail::Group;
  using shared_next_read_detail::Slot;
  using shared_next_read_detail::Waiter;
  enum class SlotIs { ThisRead, Missing, AnotherRead };
  struct Case {
    std::string name;
    SlotIs slot;
  };
  const std::vector<Case> cases = {
      {"slot of this read", SlotIs::ThisRead},
      {"slot missing", SlotIs::Missing},
      {"slot held by another read", SlotIs::AnotherRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    testing_support::LogCapture logs;
    SharedNextReads::State state;
    auto landing = std::make_shared<Group>();
    Waiter served(ioc.get_executor());
    landing->waiters.push_back(&served);
    auto other = std::make_shared<Group>();
    auto next = std::make_shared<Group>();
    Waiter queued(ioc.get_executor());
    next->waiters.push_back(&queued);
    if (c.slot == SlotIs::ThisRead) state.slots["k"] = Slot{landing, next};
    if (c.slot == SlotIs::AnotherRead) state.slots["k"] = Slot{other, next};

    state.land("k", landing, std::make_shared<const int>(5));

    EXPECT_TRUE(was_woken(ioc, served.signal));
    EXPECT_TRUE(landing->done);
    EXPECT_TRUE(landing->waiters.empty());
    std::size_t errors = 0;
    for (const auto& e : logs.events()) errors += e.level == "ERROR" ? 1 : 0;
    if (c.slot == SlotIs::ThisRead) {
      EXPECT_TRUE(landing->value);
      ASSERT_EQ(state.slots.count("k"), 1u);
      EXPECT_EQ(state.slots["k"].running, next);
      EXPECT_TRUE(queued.lead);
      EXPECT_EQ(state.started, 1u);
      EXPECT_EQ(errors, 0u);
      continue;
    }
    EXPECT_FALSE(landing->value);
    EXPECT_FALSE(queued.lead);
    EXPECT_EQ(next->waiters.size(), 1u);
    EXPECT_EQ(state.started, 0u);
    EXPECT_EQ(errors, 1u);
    if (c.slot == SlotIs::Missing) {
      EXPECT_TRUE(state.slots.empty());
    } else {
      ASSERT_EQ(state.slots.count("k"), 1u);
      EXPECT_EQ(state.slots["k"].running, other);
      EXPECT_EQ(state.slots["k"].next, next);
    }
  }
}

}  // namespace
}  // namespace shared_next_read_test
}  // namespace kestro::runtime
