// The money fakes keep their ports' promises: budgets refuse what the columns cannot hold and
// hide deleted ones; a request is charged once and a doubled budget once, reported in the
// caller's order; a booking repeated books nothing; sums leave out a record stamped at `to`.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fakes/fake_budget_repo.hpp"
#include "support/fakes/fake_financial_accounting_repo.hpp"
#include "support/fakes/fake_financial_cap_repo.hpp"
#include "support/fakes/fake_request_log_repo.hpp"
#include "support/fakes/fake_usage_record_repo.hpp"
#include "support/run_blocking.hpp"

namespace kestro::testing_support {
namespace money_fakes_test {
namespace {

using app::RepositoryError;
using domain::UsdAmount;

// Tests the budget, financial cap, accounting, usage record and request log fakes, each TEST with
// its own fake and fresh ids. The at helper turns whole seconds into a domain::Timestamp, so
// windows and occurrence times read as small numbers. budget builds a NewBudget with a 10-micro
// limit that tests then alter. Precondition failures are matched by their exact message text. The
// accounting test runs in order against shared state: a cost is charged and repeated, then a
// request is booked into a budget already charged, repeated and mismatched.
domain::Timestamp at(std::int64_t s) { return domain::Timestamp(std::chrono::seconds(s)); }

app::NewBudget budget(const domain::OrgId& org) {
  return app::NewBudget{.organization_id = org,
                        .name = "b",
                        .usd_limit = UsdAmount::from_micros(10),
                        .created_by = domain::UserId::new_id()};
}

TEST(FakeBudgetRepo, RefusesWhatTheColumnsCannotHoldAndHidesDeletedBudgets) {
  FakeBudgetRepo repo;
  const auto org = domain::OrgId::new_id();
  auto zero = budget(org);
  // A zero limit is refused with precondition_failed naming budgets.usd_limit.
  zero.usd_limit = UsdAmount();
  EXPECT_EQ(run_blocking(repo.insert(zero)),
            std::unexpected(RepositoryError::precondition_failed("budgets.usd_limit fuera de rango")));
  auto stored = run_blocking(repo.insert(budget(org)));
  ASSERT_TRUE(stored);
  auto listed = run_blocking(repo.list_active(org));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  // soft_delete succeeds again on a deleted budget, but update then treats it as absent and
  // list_active no longer shows it.
  EXPECT_TRUE(run_blocking(repo.soft_delete(org, stored->id)));
  EXPECT_TRUE(run_blocking(repo.soft_delete(org, stored->id)));
  EXPECT_EQ(run_blocking(repo.update(org, stored->id, {})),
            std::unexpected(RepositoryError::not_found()));
  auto after = run_blocking(repo.list_active(org));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST(FakeFinancialCapRepo, RefusesLimitsAndThresholdsTheColumnsCannotHold) {
  FakeFinancialCapRepo repo;
  app::NewFinancialCap cap{.organization_id = domain::OrgId::new_id(),
                           .usd_limit = UsdAmount::from_micros(100'000'000'000'000),
                           .created_by = domain::UserId::new_id()};
  EXPECT_EQ(run_blocking(repo.insert(cap)),
            std::unexpected(RepositoryError::precondition_failed(
                "instance_financial_caps.usd_limit fuera de rango")));
  cap.usd_limit = UsdAmount::from_micros(1);
  // An alert threshold of 0 is refused, and 100 is accepted below.
  cap.alert_thresholds = {0};
  EXPECT_EQ(run_blocking(repo.insert(cap)),
            std::unexpected(RepositoryError::precondition_failed(
                "instance_financial_caps.alert_thresholds fuera de rango")));
  cap.alert_thresholds = {100};
  EXPECT_TRUE(run_blocking(repo.insert(cap)));
}

TEST(FakeFinancialAccountingRepo, ChargesOnceAndBooksOnce) {
  FakeFinancialAccountingRepo repo;
  const auto org = domain::OrgId::new_id();
  const app::CapCharge cap{domain::FinancialCapId::new_id(), at(0), at(100)};
  const app::BudgetCharge a{domain::BudgetId::new_id(), at(0), at(100)};
  const app::BudgetCharge b{domain::BudgetId::new_id(), at(0), at(100)};
  const app::CostCharge charge{.organization_id = org,
                               .request_id = domain::RequestLogId::new_id(),
                               .cap = cap,
                               .budgets = {b, a, b},
                               .cost_usd = UsdAmount::from_micros(5)};
  auto first = run_blocking(repo.record_cost(charge));
  ASSERT_TRUE(first && *first);
  ASSERT_EQ((*first)->budget_usage.size(), 2u);
  EXPECT_EQ((*first)->budget_usage[0].budget_id, b.budget_id);
  EXPECT_EQ((*first)->budget_usage[0].used_usd, UsdAmount::from_micros(5));
  // Replaying the same request charges nothing and returns an empty optional.
  auto again = run_blocking(repo.record_cost(charge));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The cap row for the window starting at at(0) holds the 5 micros from the single charge.
  auto cap_row = run_blocking(repo.find(cap.financial_cap_id, at(0)));
  ASSERT_TRUE(cap_row && *cap_row);
  EXPECT_EQ((*cap_row)->used_usd, UsdAmount::from_micros(5));

  const auto id = domain::RequestLogId::new_id();
  // usage.request_id equals request_log_id, which record_request requires.
  const app::RequestBooking booking{
      .request_log_id = id,
      .log = app::NewRequestLog{.request_id = "c", .organization_id = org, .started_at = at(1)},
      .usage = app::NewUsageRecord{.organization_id = org,
                                   .request_id = id,
                                   .cost_usd = UsdAmount::from_micros(7),
                                   .occurred_at = at(2)},
      .charge = app::ChargeTargets{.budgets = {a}}};
  auto booked = run_blocking(repo.record_request(booking));
  ASSERT_TRUE(booked && *booked);
  // Budget a already had 5 micros from the cost charge, so booking 7 more brings it to 12.
  EXPECT_EQ((*booked)->accounting->budget_usage.front().used_usd, UsdAmount::from_micros(12));
  auto repeated = run_blocking(repo.record_request(booking));
  ASSERT_TRUE(repeated);
  EXPECT_FALSE(*repeated);
  // The repeated booking stored nothing, so there is still one usage record.
  EXPECT_EQ(repo.booked_usage().size(), 1u);
  auto mismatched = booking;
  // Changing only request_log_id breaks its match with usage.request_id, which is refused with
  // precondition_failed.
  mismatched.request_log_id = domain::RequestLogId::new_id();
  EXPECT_EQ(run_blocking(repo.record_request(mismatched)),
            std::unexpected(RepositoryError::precondition_failed(
                "usage_records.request_id distinto del request_log")));
}

TEST(FakeUsageRecordRepo, OneRecordPerRequestAndSumsOverAHalfOpenWindow) {
  FakeUsageRecordRepo repo;
  const auto org = domain::OrgId::new_id();
  const auto request = domain::RequestLogId::new_id();
  app::NewUsageRecord r{.organization_id = org,
                        .request_id = request,
                        .cost_usd = UsdAmount::from_micros(3),
                        .occurred_at = at(10)};
  ASSERT_TRUE(run_blocking(repo.insert(r)));
  // The same request_id twice violates usage_records_request_uidx.
  EXPECT_EQ(run_blocking(repo.insert(r)),
            std::unexpected(RepositoryError::unique_violation("usage_records_request_uidx")));
  r.request_id = domain::RequestLogId::new_id();
  r.occurred_at = at(20);
  ASSERT_TRUE(run_blocking(repo.insert(r)));
  // The window is half-open. [10, 20) includes only the record at 10, while [10, 21) includes
  // both, 3 + 3 = 6 micros.
  EXPECT_EQ(run_blocking(repo.sum_cost(org, at(10), at(20))), UsdAmount::from_micros(3));
  EXPECT_EQ(run_blocking(repo.sum_cost(org, at(10), at(21))), UsdAmount::from_micros(6));
}

TEST(FakeRequestLogRepo, PagesByDescendingIdWithACursor) {
  FakeRequestLogRepo repo;
  const auto org = domain::OrgId::new_id();
  for (int i = 0; i < 3; ++i) {
    // Three logs are created in one organization to page over.
    ASSERT_TRUE(run_blocking(repo.insert({.request_id = "c", .organization_id = org})));
  }
  // limit 2 returns two items, has_more and a next_cursor.
  auto page = run_blocking(repo.list({.organization_id = org, .limit = 2}));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), 2u);
  EXPECT_TRUE(page->has_more);
  // Continuing from next_cursor with no limit set returns the remaining one, whose id is smaller
  // than the last id of the first page.
  auto rest = run_blocking(repo.list({.organization_id = org, .cursor = page->next_cursor}));
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->items.size(), 1u);
  EXPECT_FALSE(rest->has_more);
  EXPECT_LT(rest->items.front().id, page->items.back().id);
}

}  // namespace
}  // namespace money_fakes_test
}  // namespace kestro::testing_support
