// Batched bookings: a booking that finds a writer free is written at once; bookings that arrive
// while the writer is busy commit together in one transaction, each caller getting its own outcome and the cap its exact sum; a booking the
// database refuses fails alone while the rest of its batch is booked; after stop() bookings are
// written one by one.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/money_repos_fixture.hpp"
#include "infra/repos/pg_booking_batcher.hpp"
#include "infra/repos/pg_financial_cap_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_booking_batcher_pgtest {
namespace {

namespace asio = boost::asio;
using app::ChargeTargets;
using app::RepositoryError;
using app::RequestBooking;
using domain::RequestLogId;
using domain::UsdAmount;
using identity_testing::error_of;
using money_testing::Tenant;
using money_testing::booking_of;
using testing_support::run_blocking;

using BookingResult = app::FinancialAccountingRepo::BookingResult;

// Inserts a monthly cap of 50 USD (50,000,000 micros) and returns a charge target for it. The
// window is the current month, computed from the system clock truncated to Timestamp's resolution.
asio::awaitable<app::CapCharge> seed_cap(pg::Pool& pool, const Tenant& t) {
  PgFinancialCapRepo caps(pool);
  const app::NewFinancialCap new_cap{.organization_id = t.org,
                                     .usd_limit = UsdAmount::from_micros(50'000'000),
                                     .period = domain::BudgetPeriod::Month,
                                     .created_by = t.user};
  auto cap = co_await caps.insert(new_cap);
  EXPECT_TRUE(cap.has_value()) << error_of(cap);
  const auto month = domain::BudgetPeriod(domain::BudgetPeriod::Month)
                         .window(std::chrono::time_point_cast<domain::Timestamp::duration>(
                             std::chrono::system_clock::now()));
  co_return app::CapCharge{cap->id, domain::Timestamp(month.start), domain::Timestamp(month.end)};
}

// Writes the result into out, an element of the caller's vector. That vector must outlive the
// spawned coroutine, which book_at_once ensures by waiting for every completion.
asio::awaitable<void> book(app::FinancialAccountingRepo& repo, RequestBooking booking,
                           std::optional<BookingResult>& out) {
  out = co_await repo.record_request(std::move(booking));
}

// Spawns every booking at once on this (single-threaded) executor and waits for all: the first
// takes the lone writer's place, and the rest join the open batch while it writes.
asio::awaitable<std::vector<std::optional<BookingResult>>> book_at_once(
    app::FinancialAccountingRepo& repo, const std::vector<RequestBooking>& bookings) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::optional<BookingResult>> results(bookings.size());
  // A timer that never expires serves as a latch: cancel() wakes the wait.
  asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
  std::size_t remaining = bookings.size();
  for (std::size_t i = 0; i < bookings.size(); ++i) {
    asio::co_spawn(executor, book(repo, bookings[i], results[i]),
                   [&remaining, &all_done](std::exception_ptr e) {
                     if (e) ADD_FAILURE() << "a booking threw";
                     // Completion handlers run on the same executor, so remaining needs no
                     // synchronisation. The last completion wakes the waiter.
                     if (--remaining == 0) all_done.cancel();
                   });
  }
  // as_tuple turns the cancellation into a returned error code instead of an exception, so the
  // wake-up does not throw.
  auto waited = co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)waited;
  co_return results;
}

// xmin is the id of the transaction that inserted a row. One distinct value among the given ids
// means they all committed together.
constexpr pg::Statement kTransactions{
    .sql = "SELECT count(DISTINCT xmin::text) AS n FROM kestro.request_logs WHERE id = ANY($1)"};
constexpr pg::Statement kLogs{
    .sql = "SELECT count(*) AS n FROM kestro.request_logs WHERE organization_id = $1"};
// Converts the numeric USD column to micros as int8, so it compares directly with the micro costs
// given to booking_of.
constexpr pg::Statement kCapUsed{
    .sql = "SELECT (used_usd * 1000000)::int8 AS n FROM kestro.instance_financial_cap_usage "
           "WHERE financial_cap_id = $1"};
constexpr pg::Statement kUsageCost{
    .sql = "SELECT (coalesce(sum(cost_usd), 0) * 1000000)::int8 AS n FROM kestro.usage_records "
           "WHERE organization_id = $1"};

asio::awaitable<void> one_transaction_for_many() {
  auto pool = co_await identity_testing::make_pool();
  auto t = co_await money_testing::seed_tenant(pool);
  auto cap = co_await seed_cap(pool, t);
  auto executor = co_await asio::this_coro::executor;
  PgBookingBatcher batcher(executor, pool, BookingBatchSettings{.writers = 1});

  std::vector<RequestBooking> bookings;
  std::int64_t total = 0;
  for (int i = 0; i < 40; ++i) {
    // Costs run from 100 to 139 and are all different, so a lost or doubled booking changes the
    // cap's sum.
    const std::uint64_t cost = 100 + static_cast<std::uint64_t>(i);
    // Every fourth is a local route: booked without a charge.
    std::optional<ChargeTargets> charge;
    // Indexes 3, 7, …, 39 carry no charge. The other thirty cost 4780 − 1210 = 3570 micros in
    // total, which is the value total ends with.
    if (i % 4 != 3) {
      charge = ChargeTargets{.cap = cap};
      total += static_cast<std::int64_t>(cost);
    }
    bookings.push_back(booking_of(t, std::move(charge), cost));
  }
  auto results = co_await book_at_once(batcher, bookings);
  // The first finds the writer free and is written at once, alone; the rest wait for it and
  // then go together.
  EXPECT_EQ(batcher.batches_written(), 2u);

  for (std::size_t i = 0; i < bookings.size(); ++i) {
    SCOPED_TRACE(i);
    KESTRO_CO_ASSERT(results[i] && results[i]->has_value() && (*results[i])->has_value())
        << (results[i] ? error_of(*results[i]) : "no answer");
    const app::RequestBookingOutcome& outcome = **(*results[i]);
    EXPECT_EQ(outcome.usage.request_id, bookings[i].request_log_id);
    EXPECT_EQ(outcome.usage.cost_usd, bookings[i].usage.cost_usd);
    EXPECT_EQ(outcome.accounting.has_value(), bookings[i].charge.has_value());
    if (outcome.accounting) {
      // The cap's row after its batch's addition: the first alone, then all of them.
      KESTRO_CO_ASSERT(outcome.accounting->cap_usage.has_value());
      // Booking 0 sees the cap at its own cost of 100. Every later charged booking sees the whole
      // batch's sum, 3570.
      const std::uint64_t after_batch = i == 0 ? 100 : static_cast<std::uint64_t>(total);
      EXPECT_EQ(outcome.accounting->cap_usage->used_usd, UsdAmount::from_micros(after_batch));
    }
  }
  std::vector<std::string> waited;
  // Index 0 is left out because it committed alone in an earlier transaction.
  for (std::size_t i = 1; i < bookings.size(); ++i) waited.push_back(bookings[i].request_log_id.str());
  auto transactions = co_await money_testing::count_rows(pool, kTransactions, waited);
  EXPECT_EQ(transactions, 1);
  auto used = co_await money_testing::count_rows(pool, kCapUsed, cap.financial_cap_id);
  EXPECT_EQ(used, total);

  // The same bookings again (answers lost, say): nothing is booked twice.
  auto again = co_await book_at_once(batcher, bookings);
  for (const auto& r : again) {
    KESTRO_CO_ASSERT(r && r->has_value()) << (r ? error_of(*r) : "no answer");
    // A repeated booking still returns success, but its inner optional is empty, and the cap below
    // stays at total.
    EXPECT_FALSE(r->value().has_value());
  }
  auto used_after = co_await money_testing::count_rows(pool, kCapUsed, cap.financial_cap_id);
  EXPECT_EQ(used_after, total);

  // Stopped: a booking is still written, on its own.
  co_await batcher.stop();
  const auto late = booking_of(t, ChargeTargets{.cap = cap}, 5);
  auto late_booked = co_await batcher.record_request(late);
  KESTRO_CO_ASSERT(late_booked.has_value() && late_booked->has_value()) << error_of(late_booked);
  auto used_late = co_await money_testing::count_rows(pool, kCapUsed, cap.financial_cap_id);
  // After stop() the booking is written on its own, and the cap moves by exactly its 5 micros.
  EXPECT_EQ(used_late, total + 5);
}

TEST(PgBookingBatcher, BookingsWaitingTogetherCommitAsOneTransactionWithTheirOwnOutcomes) {
  run_blocking(one_transaction_for_many());
}

asio::awaitable<void> a_bad_booking_fails_alone() {
  auto pool = co_await identity_testing::make_pool();
  auto t = co_await money_testing::seed_tenant(pool);
  auto cap = co_await seed_cap(pool, t);
  auto executor = co_await asio::this_coro::executor;
  PgBookingBatcher batcher(executor, pool, BookingBatchSettings{.writers = 1});

  struct Case {
    std::string name;
    std::function<void(RequestBooking&)> spoil;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"route decision that is not JSON",
       [](RequestBooking& b) { b.log.route_decision_json = "{no"; },
       RepositoryError::backend("db error sqlstate=22P02").debug()},
      {"usage of a model that does not exist",
       [](RequestBooking& b) { b.usage.model_id = domain::ModelId::new_id(); },
       RepositoryError::backend("db error sqlstate=23503").debug()},
  };
  std::int64_t total = 0;
  std::int64_t booked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RequestBooking> bookings;
    // Twenty bookings of 10 micros each; only index 13 is spoiled.
    for (int i = 0; i < 20; ++i) bookings.push_back(booking_of(t, ChargeTargets{.cap = cap}, 10));
    c.spoil(bookings[13]);
    const std::size_t batches_before = batcher.batches_written();
    auto results = co_await book_at_once(batcher, bookings);
    // More than one new batch shows the refused batch was written again in parts rather than
    // failed as a whole.
    EXPECT_GT(batcher.batches_written() - batches_before, 1u);  // split to find it
    for (std::size_t i = 0; i < bookings.size(); ++i) {
      SCOPED_TRACE(i);
      KESTRO_CO_ASSERT(results[i].has_value());
      if (i == 13) {
        EXPECT_EQ(error_of(*results[i]), c.outcome);
        continue;
      }
      KESTRO_CO_ASSERT(results[i]->has_value() && results[i]->value().has_value())
          << error_of(*results[i]);
      // total and booked carry over between cases because the organization and cap are shared: 19
      // logs and 190 micros after the first case, 38 and 380 after the second.
      total += 10;
      ++booked;
    }
    auto logs = co_await money_testing::count_rows(pool, kLogs, t.org);
    EXPECT_EQ(logs, booked);
    auto used = co_await money_testing::count_rows(pool, kCapUsed, cap.financial_cap_id);
    EXPECT_EQ(used, total);
    // The usage records must sum to the same figure as the cap, so the refused booking added to
    // neither.
    auto usage = co_await money_testing::count_rows(pool, kUsageCost, t.org);
    EXPECT_EQ(usage, total);
  }
  co_await batcher.stop();
}

TEST(PgBookingBatcher, ABookingTheDatabaseRefusesFailsAloneAndTheRestAreBooked) {
  run_blocking(a_bad_booking_fails_alone());
}

}  // namespace
}  // namespace pg_booking_batcher_pgtest
}  // namespace kestro::infra
