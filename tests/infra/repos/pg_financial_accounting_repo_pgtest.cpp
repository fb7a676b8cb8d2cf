// Financial accounting: a request is charged once, in one transaction, into the usage rows of
// its cap window and budget windows; a budget listed twice is charged once and reported once
// in the caller's order; any failure leaves nothing; concurrent charges and replays lose and
// double nothing. Bookings write log, usage and charge together or not at all, and a repeat
// books nothing.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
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
#include "infra/repos/pg_budget_repo.hpp"
#include "infra/repos/pg_financial_accounting_repo.hpp"
#include "infra/repos/pg_financial_cap_repo.hpp"
#include "infra/repos/pg_request_log_repo.hpp"
#include "infra/repos/pg_usage_record_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_financial_accounting_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::AccountingOutcome;
using app::BudgetCharge;
using app::CapCharge;
using app::ChargeTargets;
using app::CostCharge;
using app::RepositoryError;
using app::RequestBooking;
using domain::BudgetId;
using domain::RequestLogId;
using domain::Timestamp;
using domain::UsdAmount;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using money_testing::at_unix;
using money_testing::budget_of;
using money_testing::count_rows;
using money_testing::seed_request_log;
using money_testing::seed_tenant;
using money_testing::Tenant;
using money_testing::booking_of;
using testing_support::run_blocking;

// Long enough for a thousand queued callers on a loaded machine.
asio::awaitable<pg::Pool> patient_pool() {
  // Only the acquire timeout differs from a plain pool. The concurrent tests queue two thousand
  // callers for connections, and a shorter wait would turn slow acquisition into spurious errors.
  auto executor = co_await asio::this_coro::executor;
  pg::PoolOptions options;
  options.url = identity_testing::database_url();
  options.acquire_timeout = std::chrono::minutes(2);
  co_return pg::Pool(executor, std::move(options));
}

// A cap and two budgets of the tenant, with this month's windows.
struct Targets {
  // The cap and both budgets carry the same current-month window, so all three usage rows are
  // keyed by one period_start.
  CapCharge cap;
  BudgetCharge a;
  BudgetCharge b;
};

// Convert the window's bounds to the Timestamp type the charges expect.
Timestamp start_of(domain::BudgetWindow w) { return Timestamp(w.start); }
Timestamp end_of(domain::BudgetWindow w) { return Timestamp(w.end); }

asio::awaitable<Targets> seed_targets(pg::Pool& pool, const Tenant& t) {
  PgFinancialCapRepo caps(pool);
  PgBudgetRepo budgets(pool);
  // The limit is 50,000,000,000,000 micros, that is 50,000,000 USD, so every charge in these tests
  // stays far below it. The first test expects no threshold fired.
  const app::NewFinancialCap new_cap{.organization_id = t.org,
                                     .usd_limit = UsdAmount::from_micros(50'000'000'000'000),
                                     .period = domain::BudgetPeriod::Month,
                                     .created_by = t.user};
  auto cap = co_await caps.insert(new_cap);
  const auto new_a = budget_of(t, "a");
  auto a = co_await budgets.insert(new_a);
  const auto new_b = budget_of(t, "b");
  auto b = co_await budgets.insert(new_b);
  EXPECT_TRUE(cap && a && b);
  // The window of the current month, with the clock cast to Timestamp's resolution, so
  // period_start matches the rows the repository writes for "now".
  const auto month = domain::BudgetPeriod(domain::BudgetPeriod::Month)
                         .window(std::chrono::time_point_cast<domain::Timestamp::duration>(
                             std::chrono::system_clock::now()));
  Targets targets{CapCharge{cap->id, start_of(month), end_of(month)},
                  BudgetCharge{a->id, start_of(month), end_of(month)},
                  BudgetCharge{b->id, start_of(month), end_of(month)}};
  co_return targets;
}

// used_usd is read as text so tests compare the database's own decimal rendering, for example
// "1.500000" for 1,500,000 micros.
constexpr pg::Statement kCapUsed{
    .sql = "SELECT used_usd::text AS amount FROM kestro.instance_financial_cap_usage "
           "WHERE financial_cap_id = $1 AND period_start = $2"};
constexpr pg::Statement kBudgetUsed{
    .sql = "SELECT used_usd::text AS amount FROM kestro.budget_usage "
           "WHERE budget_id = $1 AND period_start = $2"};
// One accounting event is expected per request charged and none per replay. The counts asserted
// below rely on this.
constexpr pg::Statement kEvents{
    .sql = "SELECT count(*) AS n FROM kestro.budget_accounting_events WHERE organization_id = $1"};
constexpr pg::Statement kLogs{
    .sql = "SELECT count(*) AS n FROM kestro.request_logs WHERE organization_id = $1"};
constexpr pg::Statement kUsages{
    .sql = "SELECT count(*) AS n FROM kestro.usage_records WHERE organization_id = $1"};

// The used amounts of the three rows, as the database writes them ("" for no row).
asio::awaitable<std::vector<std::string>> used_amounts(pg::Pool& pool, const Targets& x) {
  // A missing usage row becomes "", which lets a test assert that a row was never created, as with
  // no cap.
  auto cap = co_await money_testing::amount_text(pool, kCapUsed, x.cap.financial_cap_id,
                                                 x.cap.period_start);
  auto a = co_await money_testing::amount_text(pool, kBudgetUsed, x.a.budget_id, x.a.period_start);
  auto b = co_await money_testing::amount_text(pool, kBudgetUsed, x.b.budget_id, x.b.period_start);
  co_return std::vector<std::string>{cap.value_or(""), a.value_or(""), b.value_or("")};
}

// Keeps the outcome's order, so tests can check that budgets come back in the caller's order.
std::vector<BudgetId> budget_ids(const AccountingOutcome& o) {
  std::vector<BudgetId> out;
  for (const auto& u : o.budget_usage) out.push_back(u.budget_id);
  return out;
}

asio::awaitable<void> charging_once() {
  auto pool = co_await identity_testing::make_pool();
  PgFinancialAccountingRepo repo(pool);
  auto t = co_await seed_tenant(pool);
  auto x = co_await seed_targets(pool, t);
  auto first_log = co_await seed_request_log(pool, t.org);

  // b listed twice: charged once, reported once, in the caller's order.
  const CostCharge charge{.organization_id = t.org,
                          .request_id = first_log,
                          .cap = x.cap,
                          .budgets = {x.b, x.a, x.b},
                          .cost_usd = UsdAmount::from_micros(1'500'000)};
  auto outcome_result = co_await repo.record_cost(charge);
  KESTRO_CO_ASSERT(outcome_result.has_value()) << error_of(outcome_result);
  KESTRO_CO_ASSERT(outcome_result->has_value());
  const auto& outcome = **outcome_result;
  KESTRO_CO_ASSERT(outcome.cap_usage.has_value());
  EXPECT_EQ(outcome.cap_usage->financial_cap_id, x.cap.financial_cap_id);
  EXPECT_EQ(outcome.cap_usage->period_start, x.cap.period_start);
  EXPECT_EQ(outcome.cap_usage->period_end, x.cap.period_end);
  EXPECT_EQ(outcome.cap_usage->used_usd, UsdAmount::from_micros(1'500'000));
  EXPECT_TRUE(outcome.cap_usage->thresholds_fired.empty());
  EXPECT_EQ(budget_ids(outcome), (std::vector<BudgetId>{x.b.budget_id, x.a.budget_id}));
  for (const auto& u : outcome.budget_usage) {
    EXPECT_EQ(u.used_usd, UsdAmount::from_micros(1'500'000));
  }
  // find matches period_start exactly: one microsecond later finds nothing.
  auto found_usage = co_await repo.find(x.cap.financial_cap_id, x.cap.period_start);
  EXPECT_EQ(found(std::move(found_usage)), outcome.cap_usage);
  auto off = co_await repo.find(x.cap.financial_cap_id,
                                x.cap.period_start + std::chrono::microseconds(1));
  EXPECT_EQ(found(std::move(off)), std::nullopt);

  // A replay of the same request_id succeeds with an empty optional, meaning already charged. All
  // three amounts stay at "1.500000".
  auto repeat = co_await repo.record_cost(charge);
  KESTRO_CO_ASSERT(repeat.has_value()) << error_of(repeat);
  EXPECT_FALSE(repeat->has_value());
  auto after_repeat = co_await used_amounts(pool, x);
  EXPECT_EQ(after_repeat, (std::vector<std::string>{"1.500000", "1.500000", "1.500000"}));

  // No cap, no budgets: the event alone.
  auto bare_log = co_await seed_request_log(pool, t.org);
  // With no cap and no budgets the outcome is an empty AccountingOutcome, not nullopt, and one
  // event is still written. That makes two events: the first charge and this one, with the replay
  // adding none.
  const CostCharge bare{.organization_id = t.org, .request_id = bare_log,
                        .cost_usd = UsdAmount::from_micros(9)};
  auto bare_outcome = co_await repo.record_cost(bare);
  KESTRO_CO_ASSERT(bare_outcome.has_value()) << error_of(bare_outcome);
  EXPECT_EQ(*bare_outcome, std::optional<AccountingOutcome>(AccountingOutcome{}));
  auto events = co_await count_rows(pool, kEvents, t.org);
  EXPECT_EQ(events, 2);

  // A zero cost with another window end: nothing added, the stored end kept, updated_at moves.
  auto zero_log = co_await seed_request_log(pool, t.org);
  // Only the window end differs from the stored row, by 24 hours. The row is found by its start,
  // and its stored end is kept.
  auto shifted = x.cap;
  shifted.period_end += std::chrono::hours(24);
  const CostCharge zero{.organization_id = t.org, .request_id = zero_log, .cap = shifted,
                        .cost_usd = UsdAmount()};
  auto zero_outcome = co_await repo.record_cost(zero);
  KESTRO_CO_ASSERT(zero_outcome.has_value() && zero_outcome->has_value()) << error_of(zero_outcome);
  const auto& zero_cap = (*zero_outcome)->cap_usage;
  KESTRO_CO_ASSERT(zero_cap.has_value());
  EXPECT_EQ(zero_cap->used_usd, UsdAmount::from_micros(1'500'000));
  EXPECT_EQ(zero_cap->period_end, x.cap.period_end);
  EXPECT_GT(zero_cap->updated_at, outcome.cap_usage->updated_at);
}

TEST(PgFinancialAccountingRepo, ChargesEachRowOnceAndReportsBudgetsInTheCallersOrder) {
  run_blocking(charging_once());
}

asio::awaitable<void> failures_leave_nothing() {
  auto pool = co_await identity_testing::make_pool();
  PgFinancialAccountingRepo repo(pool);
  auto t = co_await seed_tenant(pool);
  auto x = co_await seed_targets(pool, t);
  auto seeded_log = co_await seed_request_log(pool, t.org);
  // Two micros per row, so each row reads "0.000002" before every failing case.
  const CostCharge seed{.organization_id = t.org, .request_id = seeded_log, .cap = x.cap,
                        .budgets = {x.a, x.b}, .cost_usd = UsdAmount::from_micros(2)};
  auto seeded = co_await repo.record_cost(seed);
  KESTRO_CO_ASSERT(seeded.has_value()) << error_of(seeded);
  const std::vector<std::string> before = {"0.000002", "0.000002", "0.000002"};

  const std::string fk = RepositoryError::backend("db error sqlstate=23503").debug();
  struct Case {
    std::string name;
    std::function<void(CostCharge&)> change;
    std::string outcome;
  };
  // Each case breaks one thing in an otherwise sound charge that has its own fresh log, so only
  // the broken part can cause the failure.
  const std::vector<Case> cases = {
      {"no log row", [](CostCharge& c) { c.request_id = RequestLogId::new_id(); }, fk},
      {"unknown cap", [](CostCharge& c) { c.cap->financial_cap_id = domain::FinancialCapId::new_id(); },
       fk},
      {"unknown budget, listed last",
       [](CostCharge& c) {
         // The unknown budget comes after the valid cap, a and b, so this shows that earlier
         // writes in the same charge are rolled back.
         c.budgets.push_back(BudgetCharge{BudgetId::new_id(), c.cap->period_start, c.cap->period_end});
       },
       fk},
      {"total beyond the column",
       [](CostCharge& c) { c.cost_usd = UsdAmount::from_micros(99'999'999'999'999); },
       RepositoryError::backend("db error sqlstate=22003").debug()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = co_await seed_request_log(pool, t.org);
    CostCharge charge{.organization_id = t.org, .request_id = log, .cap = x.cap,
                      .budgets = {x.a, x.b}, .cost_usd = UsdAmount::from_micros(1)};
    c.change(charge);
    auto r = co_await repo.record_cost(charge);
    EXPECT_EQ(error_of(r), c.outcome);
    auto amounts = co_await used_amounts(pool, x);
    // No case may move any amount or add an event, whichever step failed.
    EXPECT_EQ(amounts, before);
    auto events = co_await count_rows(pool, kEvents, t.org);
    EXPECT_EQ(events, 1);  // the seeded charge's only
  }

  // A usage row edited by hand beyond decoding: reported, although the charge committed first.
  constexpr pg::Statement kCorrupt{
      .sql = "UPDATE kestro.budget_usage SET thresholds_fired = '[0]' WHERE budget_id = $1"};
  // Threshold 0 lies outside the 1..=100 range the decoder accepts.
  auto corrupted = co_await pool.execute(kCorrupt, x.a.budget_id);
  KESTRO_CO_ASSERT(corrupted.has_value()) << corrupted.error().describe();
  auto log = co_await seed_request_log(pool, t.org);
  const CostCharge onto_corrupt{.organization_id = t.org, .request_id = log,
                                .budgets = {x.a}, .cost_usd = UsdAmount::from_micros(1)};
  auto r = co_await repo.record_cost(onto_corrupt);
  EXPECT_EQ(error_of(r), inconsistent("threshold fuera de 1..=100"));
  // The replay reports already charged, so a caller that retries after that decode error is not
  // charged a second time.
  auto repeat = co_await repo.record_cost(onto_corrupt);
  KESTRO_CO_ASSERT(repeat.has_value()) << error_of(repeat);
  EXPECT_FALSE(repeat->has_value());
}

TEST(PgFinancialAccountingRepo, AFailedChargeLeavesNothingOfItselfBehind) {
  run_blocking(failures_leave_nothing());
}

// Runs every task at once on the current executor and waits for all of them.
asio::awaitable<void> run_concurrently(std::vector<asio::awaitable<void>> tasks) {
  auto executor = co_await asio::this_coro::executor;
  // The timer never expires by itself: the last finishing task cancels it, and as_tuple keeps the
  // resulting cancellation from throwing here.
  asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
  std::size_t remaining = tasks.size();
  for (auto& task : tasks) {
    // A task that throws is recorded as a test failure but still counts down, so the wait below
    // always ends.
    asio::co_spawn(executor, std::move(task), [&remaining, &all_done](std::exception_ptr e) {
      if (e) {
        ADD_FAILURE() << "a task threw";
      }
      if (--remaining == 0) all_done.cancel();
    });
  }
  // With no tasks nothing would cancel the timer, so the wait is skipped. Tasks only start once
  // this coroutine suspends, so otherwise remaining is still the full count here.
  if (remaining > 0) {
    auto waited = co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
  }
}

// Fields: charged counts calls that charged, already counts those answered as already done, errors
// holds debug texts, and misordered counts charged outcomes whose budgets differ from the caller's
// first-listed order.
struct Tally {
  std::size_t charged = 0;
  std::size_t already = 0;
  std::vector<std::string> errors;
  std::size_t misordered = 0;
};

// The caller's budget ids, each once, in the order first listed.
std::vector<BudgetId> first_listed(const std::vector<BudgetCharge>& budgets) {
  std::vector<BudgetId> out;
  for (const auto& b : budgets) {
    // Example: {b, b, a} gives {b, a}.
    if (std::find(out.begin(), out.end(), b.budget_id) == out.end()) out.push_back(b.budget_id);
  }
  return out;
}

// A ChargeResult is one of three things: an error, an empty optional for a request already
// charged, or the outcome of a new charge.
void tally(Tally& t, const app::FinancialAccountingRepo::ChargeResult& r,
           const std::vector<BudgetCharge>& budgets) {
  if (!r) {
    t.errors.push_back(r.error().debug());
  } else if (!*r) {
    ++t.already;
  } else {
    ++t.charged;
    if (budget_ids(**r) != first_listed(budgets)) ++t.misordered;
  }
}

asio::awaitable<void> charge_task(PgFinancialAccountingRepo& repo, CostCharge charge, Tally& t) {
  // Copied before the charge is moved into record_cost, for the order check afterwards.
  auto budgets = charge.budgets;
  auto r = co_await repo.record_cost(std::move(charge));
  tally(t, r, budgets);
}

// Budget lists in both orders, some with a duplicate.
std::vector<BudgetCharge> lists_for(int i, const Targets& x) {
  // Four shapes by i: {a,b}, {b,a}, {a,b,a} and {b,b,a}. Neighbouring requests list the budgets in
  // opposite orders.
  switch (i % 4) {
    case 0: return {x.a, x.b};
    case 1: return {x.b, x.a};
    case 2: return {x.a, x.b, x.a};
    default: return {x.b, x.b, x.a};
  }
}

// Costs vary between 1 and 1,000,003 micros and are never zero. For example, i=0 gives 1 and i=1
// gives 7,920.
std::uint64_t cost_for(int i) { return static_cast<std::uint64_t>(i) * 7'919 % 1'000'003 + 1; }

// `with_cap` false leaves the budgets as the only shared rows, so only their lock order keeps
// two charges listing them in opposite orders from deadlocking.
asio::awaitable<void> concurrent_charges(bool with_cap) {
  auto pool = co_await patient_pool();
  PgFinancialAccountingRepo repo(pool);
  auto t = co_await seed_tenant(pool);
  auto x = co_await seed_targets(pool, t);
  constexpr int kRequests = 1000;
  std::vector<std::string> log_ids;
  // All log ids are made and seeded up front, so every request has its own log row before any
  // charge starts.
  for (int i = 0; i < kRequests; ++i) log_ids.push_back(RequestLogId::new_id().str());
  co_await money_testing::seed_request_logs(pool, t.org, log_ids);

  Tally tally;
  std::uint64_t total = 0;
  std::vector<asio::awaitable<void>> tasks;
  for (int i = 0; i < kRequests; ++i) {
    const CostCharge charge{.organization_id = t.org,
                            .request_id = *RequestLogId::parse(log_ids[static_cast<std::size_t>(i)]),
                            .cap = with_cap ? std::optional<CapCharge>(x.cap) : std::nullopt,
                            .budgets = lists_for(i, x),
                            .cost_usd = UsdAmount::from_micros(cost_for(i))};
    total += cost_for(i);
    // Both tasks share one charge and request id. Exactly one must charge and the other must
    // report already charged.
    tasks.push_back(charge_task(repo, charge, tally));
    tasks.push_back(charge_task(repo, charge, tally));  // the same request replayed at once
  }
  co_await run_concurrently(std::move(tasks));
  // Totals are read afterwards through a fresh pool.
  pool.close();

  EXPECT_TRUE(tally.errors.empty()) << tally.errors.size() << " failed, first: "
                                    << (tally.errors.empty() ? "" : tally.errors.front());
  // 1000 charges and 1000 replays, no errors, and every outcome in first-listed order.
  EXPECT_EQ(tally.charged, static_cast<std::size_t>(kRequests));
  EXPECT_EQ(tally.already, static_cast<std::size_t>(kRequests));
  EXPECT_EQ(tally.misordered, 0u);
  auto check_pool = co_await identity_testing::make_pool();
  const std::string sum = UsdAmount::from_micros(total).to_string();
  auto amounts = co_await used_amounts(check_pool, x);
  // Without a cap no cap usage row is ever written, so its amount reads "".
  const std::string cap_sum = with_cap ? sum : "";
  EXPECT_EQ(amounts, (std::vector<std::string>{cap_sum, sum, sum}));
  auto events = co_await count_rows(check_pool, kEvents, t.org);
  // One event per request: replays write none.
  EXPECT_EQ(events, kRequests);
}

TEST(PgFinancialAccountingRepo, AThousandConcurrentChargesWithReplaysAddUpExactly) {
  run_blocking(concurrent_charges(true));
}

TEST(PgFinancialAccountingRepo, ConcurrentChargesOfBudgetsInOppositeOrdersNeverDeadlock) {
  run_blocking(concurrent_charges(false));
}

asio::awaitable<void> bookings() {
  auto pool = co_await identity_testing::make_pool();
  PgFinancialAccountingRepo repo(pool);
  auto t = co_await seed_tenant(pool);
  auto x = co_await seed_targets(pool, t);

  // A booking of 250 micros charging the cap and budgets b then a. The outcome lists them as [b,
  // a].
  const auto paid = booking_of(t, ChargeTargets{.cap = x.cap, .budgets = {x.b, x.a}}, 250);
  auto booked = co_await repo.record_request(paid);
  KESTRO_CO_ASSERT(booked.has_value() && booked->has_value()) << error_of(booked);
  const auto& outcome = **booked;
  EXPECT_EQ(outcome.usage.request_id, paid.request_log_id);
  EXPECT_EQ(outcome.usage.cost_usd, UsdAmount::from_micros(250));
  EXPECT_EQ(outcome.usage.model_id, std::optional<domain::ModelId>(t.model));
  KESTRO_CO_ASSERT(outcome.accounting.has_value());
  EXPECT_EQ(outcome.accounting->cap_usage->used_usd, UsdAmount::from_micros(250));
  EXPECT_EQ(budget_ids(*outcome.accounting), (std::vector<BudgetId>{x.b.budget_id, x.a.budget_id}));

  PgRequestLogRepo logs(pool);
  const app::RequestLogQuery q{.organization_id = t.org};
  auto listed = co_await logs.list(q);
  KESTRO_CO_ASSERT(listed.has_value() && listed->items.size() == 1u) << error_of(listed);
  EXPECT_EQ(listed->items.front().id, paid.request_log_id);
  EXPECT_EQ(listed->items.front().request_id, paid.log.request_id);

  // Booking the same request again books nothing and reports it with an empty optional.
  auto repeat = co_await repo.record_request(paid);
  KESTRO_CO_ASSERT(repeat.has_value()) << error_of(repeat);
  EXPECT_FALSE(repeat->has_value());

  // A local route: log and usage, no accounting event.
  const auto local = booking_of(t, std::nullopt, 99);
  auto local_booked = co_await repo.record_request(local);
  KESTRO_CO_ASSERT(local_booked.has_value() && local_booked->has_value()) << error_of(local_booked);
  EXPECT_FALSE((*local_booked)->accounting.has_value());

  auto logs_n = co_await count_rows(pool, kLogs, t.org);
  auto usage_n = co_await count_rows(pool, kUsages, t.org);
  auto events_n = co_await count_rows(pool, kEvents, t.org);
  // Two bookings give two logs and two usages, but only the charged one adds an event.
  EXPECT_EQ(logs_n, 2);
  EXPECT_EQ(usage_n, 2);
  EXPECT_EQ(events_n, 1);
  auto amounts = co_await used_amounts(pool, x);
  EXPECT_EQ(amounts, (std::vector<std::string>{"0.000250", "0.000250", "0.000250"}));

  // The usage insert fails (its model does not exist yet): nothing of the booking remains.
  auto failing = booking_of(t, ChargeTargets{.cap = x.cap, .budgets = {x.a}}, 1'000);
  const auto late_model = domain::ModelId::new_id();
  failing.usage.model_id = late_model;
  auto failed = co_await repo.record_request(failing);
  EXPECT_EQ(error_of(failed), RepositoryError::backend("db error sqlstate=23503").debug());
  auto logs_after = co_await count_rows(pool, kLogs, t.org);
  auto usage_after = co_await count_rows(pool, kUsages, t.org);
  auto events_after = co_await count_rows(pool, kEvents, t.org);
  // The log written before the failing usage insert is gone too, so the whole booking was rolled
  // back.
  EXPECT_EQ(logs_after, 2);
  EXPECT_EQ(usage_after, 2);
  EXPECT_EQ(events_after, 1);
  auto unchanged = co_await used_amounts(pool, x);
  EXPECT_EQ(unchanged, amounts);

  // Once the model exists, the same booking, repeated, books once.
  constexpr pg::Statement kModel{
      .sql = "INSERT INTO kestro.models (id, organization_id, provider_id, external_name, "
             "display_name) VALUES ($1, $2, $3, 'late', 'Late')"};
  auto model_added = co_await pool.execute(kModel, late_model, t.org, t.provider);
  KESTRO_CO_ASSERT(model_added.has_value()) << model_added.error().describe();
  // The retry books once and the next repeat books nothing. Cap and a rise by 1,000 micros to
  // "0.001250", and b stays "0.000250" since it was never targeted.
  auto retried = co_await repo.record_request(failing);
  KESTRO_CO_ASSERT(retried.has_value() && retried->has_value()) << error_of(retried);
  auto again = co_await repo.record_request(failing);
  KESTRO_CO_ASSERT(again.has_value()) << error_of(again);
  EXPECT_FALSE(again->has_value());
  auto final_amounts = co_await used_amounts(pool, x);
  EXPECT_EQ(final_amounts, (std::vector<std::string>{"0.001250", "0.001250", "0.000250"}));
}

TEST(PgFinancialAccountingRepo, ABookingWritesLogUsageAndChargeTogetherOrNothing) {
  run_blocking(bookings());
}

asio::awaitable<void> booking_refusals() {
  // No booking here reaches a database. The sound case fails only with "pool closed", so any other
  // error must come from checks made before sending.
  auto pool = co_await money_testing::closed_pool();
  PgFinancialAccountingRepo repo(pool);
  // Fresh ids seeded nowhere, which is enough since nothing is sent.
  const Tenant t{domain::OrgId::new_id(), domain::UserId::new_id(), domain::ApiKeyId::new_id(),
                 domain::ProviderId::new_id(), domain::ModelId::new_id()};
  struct Case {
    std::string name;
    std::function<void(RequestBooking&)> change;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"a sound booking is sent", [](RequestBooking&) {},
       RepositoryError::backend("pool closed").debug()},
      {"usage of another request",
       [](RequestBooking& b) { b.usage.request_id = RequestLogId::new_id(); },
       RepositoryError::precondition_failed("usage_records.request_id distinto del request_log")
           .debug()},
      {"usage of another organization",
       [](RequestBooking& b) { b.usage.organization_id = domain::OrgId::new_id(); },
       RepositoryError::precondition_failed(
           "usage_records.organization_id distinto del request_log")
           .debug()},
      {"token count beyond the column",
       [](RequestBooking& b) { b.usage.tokens_output = 3'000'000'000u; },
       inconsistent("usage_records.tokens_output fuera de rango")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto booking = booking_of(t, ChargeTargets{}, 1);
    c.change(booking);
    auto r = co_await repo.record_request(booking);
    EXPECT_EQ(error_of(r), c.outcome);
  }
}

TEST(PgFinancialAccountingRepo, BookingsThatDisagreeWithThemselvesAreRefusedUnsent) {
  run_blocking(booking_refusals());
}

asio::awaitable<void> booking_task(app::FinancialAccountingRepo& repo, RequestBooking booking,
                                   Tally& t) {
  // Every booking built here has charge targets, so charge holds a value.
  auto budgets = booking.charge->budgets;
  auto r = co_await repo.record_request(std::move(booking));
  if (!r) {
    t.errors.push_back(r.error().debug());
  } else if (!*r) {
    ++t.already;
  } else {
    ++t.charged;
    // A booking with no accounting also counts as misordered, since each booking here has targets.
    if (!(*r)->accounting || budget_ids(*(*r)->accounting) != first_listed(budgets)) {
      ++t.misordered;
    }
  }
}

// `batched`: through the booking writers, as the server books, which put a booking and its
// replay in different batches.
asio::awaitable<void> concurrent_bookings(bool batched) {
  auto pool = co_await patient_pool();
  PgFinancialAccountingRepo single(pool);
  auto executor = co_await asio::this_coro::executor;
  // Three writers. The test books through either the batcher or the plain repository, with the
  // same checks.
  PgBookingBatcher batcher(executor, pool, BookingBatchSettings{.writers = 3});
  app::FinancialAccountingRepo& repo = batched ? static_cast<app::FinancialAccountingRepo&>(batcher)
                                               : single;
  auto t = co_await seed_tenant(pool);
  auto x = co_await seed_targets(pool, t);
  constexpr int kRequests = 1000;
  Tally tally;
  std::uint64_t total = 0;
  std::vector<asio::awaitable<void>> tasks;
  for (int i = 0; i < kRequests; ++i) {
    const auto booking =
        booking_of(t, ChargeTargets{.cap = x.cap, .budgets = lists_for(i, x)}, cost_for(i));
    total += cost_for(i);
    tasks.push_back(booking_task(repo, booking, tally));
    tasks.push_back(booking_task(repo, booking, tally));  // replayed at once
  }
  co_await run_concurrently(std::move(tasks));
  // The batcher is stopped and awaited before the pool it writes through is closed.
  co_await batcher.stop();
  pool.close();

  EXPECT_TRUE(tally.errors.empty()) << tally.errors.size() << " failed, first: "
                                    << (tally.errors.empty() ? "" : tally.errors.front());
  EXPECT_EQ(tally.charged, static_cast<std::size_t>(kRequests));
  EXPECT_EQ(tally.already, static_cast<std::size_t>(kRequests));
  EXPECT_EQ(tally.misordered, 0u);
  auto check_pool = co_await identity_testing::make_pool();
  const std::string sum = UsdAmount::from_micros(total).to_string();
  auto amounts = co_await used_amounts(check_pool, x);
  EXPECT_EQ(amounts, (std::vector<std::string>{sum, sum, sum}));
  auto logs_n = co_await count_rows(check_pool, kLogs, t.org);
  auto usage_n = co_await count_rows(check_pool, kUsages, t.org);
  auto events_n = co_await count_rows(check_pool, kEvents, t.org);
  // Exactly one log, one usage and one event per request, whichever path booked them.
  EXPECT_EQ(logs_n, kRequests);
  EXPECT_EQ(usage_n, kRequests);
  EXPECT_EQ(events_n, kRequests);
  PgUsageRecordRepo usage(check_pool);
  // Over a fixed range that must hold these bookings, the usage costs add up to the same total the
  // charges did.
  auto summed = co_await usage.sum_cost(t.org, at_unix(1'700'000'000), at_unix(1'800'000'000));
  EXPECT_EQ(found(std::move(summed)), UsdAmount::from_micros(total));
}

TEST(PgFinancialAccountingRepo, AThousandConcurrentBookingsWithReplaysBookEachOnce) {
  run_blocking(concurrent_bookings(false));
}

TEST(PgBookingBatcher, AThousandConcurrentBookingsWithReplaysBookEachOnce) {
  run_blocking(concurrent_bookings(true));
}

}  // namespace
}  // namespace pg_financial_accounting_repo_pgtest
}  // namespace kestro::infra
