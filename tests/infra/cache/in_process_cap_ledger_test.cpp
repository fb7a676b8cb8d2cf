#include "infra/cache/in_process_cap_ledger.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestro::infra {
namespace in_process_cap_ledger_test {
namespace {

const app::CapWindowKey kWindow{"fcp_a", 1'700'000'000};

TEST(InProcessCapLedger, HoldsCountAgainstOtherRequests) {
  InProcessCapLedger ledger;
  auto a = ledger.open(kWindow);
  auto b = ledger.open(kWindow);
  EXPECT_TRUE(ledger.hold(a, 10, 4, 5));
  // b sees a's hold: 4 + 5 + 2 > 10.
  EXPECT_FALSE(ledger.hold(b, 10, 4, 2));
  EXPECT_TRUE(ledger.hold(b, 10, 4, 1));
  // Another window is not affected.
  auto other = ledger.open(app::CapWindowKey{"fcp_a", 1'700'086'400});
  EXPECT_TRUE(ledger.hold(other, 10, 4, 6));
}

TEST(InProcessCapLedger, DroppedTicketGivesBackItsHold) {
  InProcessCapLedger ledger;
  {
    auto a = ledger.open(kWindow);
    ASSERT_TRUE(ledger.hold(a, 10, 0, 9));
    auto b = ledger.open(kWindow);
    EXPECT_FALSE(ledger.hold(b, 10, 0, 2));
  }
  auto c = ledger.open(kWindow);
  EXPECT_TRUE(ledger.hold(c, 10, 0, 10));
  c = app::CapTicket();
  EXPECT_EQ(ledger.tracked_windows(), 0u);
}

TEST(InProcessCapLedger, ChargeCommittedAfterAReadStillCounts) {
  InProcessCapLedger ledger;
  auto a = ledger.open(kWindow);
  ASSERT_TRUE(ledger.hold(a, 10, 0, 3));
  // b reads the usage (0) before a's charge of 6 reaches the database.
  auto b = ledger.open(kWindow);
  ledger.commit(a, 6);
  EXPECT_FALSE(a.is_open());
  EXPECT_FALSE(ledger.hold(b, 10, 0, 5));  // 0 read + 6 committed since + 5 > 10
  EXPECT_TRUE(ledger.hold(b, 10, 0, 4));
  // A reading opened after the charge sees it in the database, not twice.
  auto c = ledger.open(kWindow);
  EXPECT_TRUE(ledger.hold(c, 10, 6, 0));
  b = app::CapTicket();
  c = app::CapTicket();
  EXPECT_EQ(ledger.tracked_windows(), 0u);
}

// The cap and its usage read in one go: the ticket opens after the read, from a mark taken before.
TEST(InProcessCapLedger, TicketOpenedFromAMarkCountsChargesCommittedSinceTheMark) {
  InProcessCapLedger ledger;
  auto a = ledger.open(kWindow);
  ASSERT_TRUE(ledger.hold(a, 10, 0, 3));
  auto mark = ledger.mark();
  // a's charge of 6 reaches the database and the ledger while b's read is under way, before b
  // knows which window it reads; a was the window's only reader.
  ledger.commit(a, 6);
  auto b = ledger.open(kWindow, mark);
  mark.release();
  EXPECT_FALSE(ledger.hold(b, 10, 0, 5));  // 0 read + 6 committed since the mark + 5 > 10
  EXPECT_TRUE(ledger.hold(b, 10, 0, 4));
  // Without a mark the same charge would have been missed.
  auto late = ledger.open(kWindow);
  EXPECT_TRUE(ledger.hold(late, 10, 0, 6));
  b = app::CapTicket();
  late = app::CapTicket();
  EXPECT_EQ(ledger.tracked_windows(), 0u);
}

TEST(InProcessCapLedger, ChargesKeptForAMarkGoWithIt) {
  InProcessCapLedger ledger;
  auto older = ledger.mark();
  auto newer = ledger.mark();
  for (int i = 0; i < 3; ++i) {
    const app::CapWindowKey key{"fcp_" + std::to_string(i), 1'700'000'000};
    auto t = ledger.open(key);
    ledger.commit(t, 1);
  }
  EXPECT_EQ(ledger.tracked_windows(), 3u);
  newer.release();  // not the oldest: nothing can go yet
  EXPECT_EQ(ledger.tracked_windows(), 3u);
  {
    // A mark taken after a charge does not see it.
    auto fresh = ledger.mark();
    auto t = ledger.open(app::CapWindowKey{"fcp_0", 1'700'000'000}, fresh);
    EXPECT_TRUE(ledger.hold(t, 10, 0, 10));
  }
  older.release();
  EXPECT_EQ(ledger.tracked_windows(), 0u);
}

TEST(InProcessCapLedger, ConcurrentHoldsNeverPassTheLimit) {
  InProcessCapLedger ledger;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  std::vector<std::vector<app::CapTicket>> kept(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto ticket = ledger.open(kWindow);
        if (ledger.hold(ticket, 1000, 0, 7)) kept[t].push_back(std::move(ticket));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::size_t admitted = 0;
  for (const auto& k : kept) admitted += k.size();
  EXPECT_EQ(admitted, 1000u / 7);
}

}  // namespace
}  // namespace in_process_cap_ledger_test
}  // namespace kestro::infra
