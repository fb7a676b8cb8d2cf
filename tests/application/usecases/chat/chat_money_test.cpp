/*
 * Checks enforce_financial_limits and charge_targets against fake cap, budget and accounting repos
 * plus an in-process cap ledger. Each Money instance holds one organisation, owner and key, and
 * its repos start empty. spend books usage through record_cost into the cap's current window,
 * which is the same usage the check later reads. check passes the usage fake for both accounting
 * ports, and the ledger for the estimates that clearances still hold. Because the ledger lives in
 * Money, clearances from earlier checks on the same instance count against later ones.
 */
#include "application/usecases/chat/chat_money.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "infra/cache/in_process_cap_ledger.hpp"
#include "support/fakes/fake_budget_repo.hpp"
#include "support/fakes/fake_financial_accounting_repo.hpp"
#include "support/fakes/fake_financial_cap_repo.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace chat_financial_test {
namespace {

using Kind = ChatStageError::Kind;
using domain::UsdAmount;
using testing_support::run_blocking;

// A fixed instant, so spend and check compute the same period windows.
const domain::Timestamp kNow{std::chrono::sys_days(std::chrono::year{2026} / 3 / 14)};

struct Money {
  domain::OrgId org = domain::OrgId::new_id();
  domain::UserId owner = domain::UserId::new_id();
  domain::ApiKeyId key = domain::ApiKeyId::new_id();
  testing_support::FakeFinancialCapRepo caps;
  testing_support::FakeFinancialAccountingRepo usage;  // cap and budget usage rows
  testing_support::FakeBudgetRepo budgets;
  // Holds the estimates of clearances that are still alive; dropping a clearance frees its hold.
  infra::InProcessCapLedger ledger;

  // Adds a monthly cap whose limit is given in micro-dollars, so 10'000'000 is ten dollars. The
  // cap is returned so the caller can book against its window.
  domain::FinancialCap add_cap(std::uint64_t limit_micros) {
    domain::FinancialCap cap{.id = domain::FinancialCapId::new_id(),
                             .organization_id = org,
                             .usd_limit = UsdAmount::from_micros(limit_micros),
                             .period = domain::BudgetPeriod::Month,
                             .created_by = owner,
                             .updated_by = owner};
    caps.add(cap);
    return cap;
  }
  domain::BudgetRequestScope scope() const {
    // Balanced tier, this key and owner, and the last three scope fields left unset.
    return {org, domain::ModelTier::Balanced, key, owner, std::nullopt, std::nullopt, std::nullopt};
  }
  // Books `micros` against the cap's current window (and the budgets given) through a real
  // booking, so the usage rows hold what a served request leaves.
  void spend(const domain::FinancialCap& cap, std::uint64_t micros,
             std::vector<domain::BudgetId> budget_ids = {}) {
    // The window around kNow for the cap's period; the same window is used for any budgets passed
    // in.
    const auto w = cap.period.window(kNow);
    CostCharge charge{.organization_id = org, .request_id = domain::RequestLogId::new_id()};
    charge.cap = CapCharge{cap.id, domain::Timestamp(w.start), domain::Timestamp(w.end)};
    for (auto& id : budget_ids) {
      charge.budgets.push_back(
          BudgetCharge{id, domain::Timestamp(w.start), domain::Timestamp(w.end)});
    }
    charge.cost_usd = UsdAmount::from_micros(micros);
    // When this fails, ASSERT_TRUE returns only from this helper, not from the calling test.
    ASSERT_TRUE(run_blocking(usage.record_cost(std::move(charge))).has_value());
  }
  std::expected<FinancialClearance, ChatStageError> check(
      std::uint64_t estimate, domain::ModelLocality locality = domain::ModelLocality::Cloud) {
    // `usage` fills both accounting slots, so the rows spend books are the ones the check reads.
    ChatFinancialPorts ports{caps, usage, budgets, usage, ledger};
    return run_blocking(enforce_financial_limits(ports, scope(), locality, estimate, kNow));
  }
};

// The cap is 10'000'000 micros. Used 9'999'990 plus 10 is exactly the limit and passes. Plus 20
// gives 10'000'010 and is refused. Usage already at the limit is refused even with a zero
// estimate. With no usage row, an estimate equal to the whole limit passes.
TEST(ChatFinancial, CapEdges) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> used;  // none: no usage row
    std::uint64_t estimate;
    std::optional<Kind> refusal;
  };
  const std::vector<Case> cases = {
      {"UnderLimit", 9'999'990, 10, std::nullopt},
      {"EstimatePassesLimit", 9'999'990, 20, Kind::InstanceCapExceeded},
      {"UsedAtLimitWithZeroEstimate", 10'000'000, 0, Kind::InstanceCapExceeded},
      {"NoRowYet", std::nullopt, 10'000'000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Money m;
    const auto cap = m.add_cap(10'000'000);
    if (c.used) m.spend(cap, *c.used);
    auto r = m.check(c.estimate);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.refusal);
    } else {
      ASSERT_TRUE(r.has_value());
      // A clearance that passes a cloud check carries a ticket.
      EXPECT_TRUE(r->ticket.has_value());
    }
  }
}

// A local model is cleared without a cap, is not charged, and has no charge targets. A cloud model
// without a cap is refused.
TEST(ChatFinancial, LocalModelSkipsMoneyAndCloudNeedsACap) {
  Money m;
  auto local = m.check(5, domain::ModelLocality::Local);
  ASSERT_TRUE(local.has_value());
  EXPECT_FALSE(local->charged);
  EXPECT_FALSE(charge_targets(*local, kNow).has_value());
  auto cloud = m.check(5);
  ASSERT_FALSE(cloud.has_value());
  EXPECT_EQ(cloud.error().kind, Kind::FinancialCapRequired);
  // The failure applies to the next cap read, which is the one inside check, so the refusal is a
  // backend error even though a cap now exists.
  m.caps.fail_next(RepositoryError::backend("io error"));
  m.add_cap(100);
  auto failing = m.check(5);
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().kind, Kind::FinancialBackend);
}

// The cap is 100 micros. The first clearance holds 60 in the ledger, so the second sees 60 plus
// 60, which is 120, and is refused even though no usage is booked. Once the first clearance is
// destroyed, 60 fits again.
TEST(ChatFinancial, HeldEstimatesStopConcurrentRequestsAtTheCap) {
  Money m;
  m.add_cap(100);
  auto first = m.check(60);
  ASSERT_TRUE(first.has_value());
  auto second = m.check(60);  // the database still shows 0 used
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, Kind::InstanceCapExceeded);
  first = std::unexpected(ChatStageError::of(Kind::NoRouteAvailable));  // dropped: hold freed
  EXPECT_TRUE(m.check(60).has_value());
}

// The cap of 1'000'000'000 micros never refuses, so any refusal comes from the 500-micro daily
// Balanced budget. The budget is narrowed to this key only when tier_only is false.
TEST(ChatFinancial, BudgetsRefuseByEnforcementAndScope) {
  struct Case {
    std::string name;
    domain::BudgetEnforcement enforcement;
    bool tier_only;
    bool spent;
    std::optional<Kind> refusal;
  };
  const std::vector<Case> cases = {
      {"BlockTierOnly", domain::BudgetEnforcement::Block, true, true, Kind::TierBudgetExceeded},
      {"DegradeTierAndKey", domain::BudgetEnforcement::Degrade, false, true, Kind::BudgetExceeded},
      {"AlertNeverRefuses", domain::BudgetEnforcement::Alert, true, true, std::nullopt},
      {"TrackOnlyNeverRefuses", domain::BudgetEnforcement::TrackOnly, true, true, std::nullopt},
      {"NoUsageRowNeverRefuses", domain::BudgetEnforcement::Block, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Money m;
    const auto cap = m.add_cap(1'000'000'000);
    domain::Budget b{.id = domain::BudgetId::new_id(),
                     .organization_id = m.org,
                     .scope_tier = domain::ModelTier::Balanced,
                     .usd_limit = UsdAmount::from_micros(500),
                     .period = domain::BudgetPeriod::Day,
                     .enforcement = c.enforcement, .created_by = m.owner, .updated_by = m.owner};
    if (!c.tier_only) b.scope_api_key_id = m.key;
    m.budgets.add(b);
    if (c.spent) {
      // At the limit exactly: a budget used up to its limit refuses.
      const auto w = b.period.window(kNow);
      // This charge names only the budget and no cap, so the cap's usage stays at zero.
      CostCharge charge{.organization_id = m.org, .request_id = domain::RequestLogId::new_id()};
      charge.budgets.push_back(
          BudgetCharge{b.id, domain::Timestamp(w.start), domain::Timestamp(w.end)});
      charge.cost_usd = UsdAmount::from_micros(500);
      ASSERT_TRUE(run_blocking(m.usage.record_cost(std::move(charge))).has_value());
    }
    // The estimate of 1 goes over a budget that was booked exactly to its 500-micro limit.
    auto r = m.check(1);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.refusal);
    } else {
      ASSERT_TRUE(r.has_value());
      // When the check passes, the charge targets name both the cap and this budget.
      const auto targets = charge_targets(*r, kNow);
      ASSERT_TRUE(targets.has_value());
      ASSERT_TRUE(targets->cap.has_value());
      EXPECT_EQ(targets->cap->financial_cap_id, cap.id);
      ASSERT_EQ(targets->budgets.size(), 1u);
      EXPECT_EQ(targets->budgets[0].budget_id, b.id);
    }
  }
}

}  // namespace
}  // namespace chat_financial_test
}  // namespace kestro::app
