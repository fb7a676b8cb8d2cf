/*
 * Tests the financial admin use cases with in-memory stores and run_blocking.
 * collect_alert_thresholds must validate and normalize alert percentages, and thresholds_reached
 * must turn used and limit amounts into the thresholds crossed, with saturating arithmetic.
 * put_financial_cap creates or updates the single active cap and tags each failure with its stage;
 * a hand-written store checks the race where a cap appears between two lookups. create_budget must
 * refuse a foreign scope before touching either store.
 */
#include "application/usecases/financial/financial_admin.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/fakes/fake_budget_repo.hpp"
#include "support/fakes/fake_financial_cap_repo.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace financial_admin_test {
namespace {

using domain::UsdAmount;
using testing_support::FakeBudgetRepo;
using testing_support::FakeFinancialCapRepo;
using testing_support::run_blocking;

// An `expected` of nullopt means the whole list is refused.
struct CollectCase {
  std::string name;
  std::vector<std::uint8_t> given;
  std::optional<std::vector<std::uint8_t>> expected;
};

// Valid thresholds are 1 to 100. The output is sorted and repeats are dropped, and one value out
// of range refuses the whole list, even next to valid ones as in the Zero case.
TEST(CollectAlertThresholds, SortsAndDropsRepeatsOrRefusesOutOfRange) {
  const std::vector<CollectCase> cases = {
      {"SortedSetWithoutRepeats", {100, 50, 80, 50}, std::vector<std::uint8_t>{50, 80, 100}},
      {"Bounds", {1, 100}, std::vector<std::uint8_t>{1, 100}},
      {"EmptyStaysEmpty", {}, std::vector<std::uint8_t>{}},
      {"Zero", {50, 0}, std::nullopt},
      {"Above100", {101}, std::nullopt},
      {"ByteMax", {255, 10}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect_alert_thresholds(c.given), c.expected);
  }
}

struct ReachedCase {
  std::string name;
  std::uint64_t used;
  std::uint64_t limit;
  std::vector<std::uint8_t> expected;
};

// The whole percent used is used*100/limit rounded down: 79,999,999*100/100,000,000 is 79.99,
// which gives 79, so only 50 is reached, while 80,000,000 gives exactly 80.
TEST(ThresholdsReached, ListsTheThresholdsNotAboveTheWholePercentUsed) {
  const std::vector<std::uint8_t> thresholds = {50, 80, 100};
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // In the last case, (kMax/2)*100 saturates to kMax, and kMax/kMax is 1 percent, so no threshold
  // is reached. A zero limit reports nothing instead of dividing by zero.
  const std::vector<ReachedCase> cases = {
      {"Nothing", 0, 100'000'000, {}},
      {"JustUnder80", 79'999'999, 100'000'000, {50}},
      {"Exactly80", 80'000'000, 100'000'000, {50, 80}},
      {"BeyondTheLimit", 100'000'001, 100'000'000, {50, 80, 100}},
      {"ZeroLimitUsesNothing", 5, 0, {}},
      // used * 100 saturates before the division (else this use would be 5000 percent).
      {"ProductSaturatesBeforeTheDivision", kMax, kMax / 50, {50}},
      {"SaturatedProductOverAHugeLimit", kMax / 2, kMax, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both amounts are given in micros, so 100,000,000 is a limit of 100 USD.
    EXPECT_EQ(thresholds_reached(thresholds, UsdAmount::from_micros(c.used),
                                 UsdAmount::from_micros(c.limit)),
              c.expected);
  }
}

// A store where another writer creates the cap between the two lookups of a first PUT.
class RacedCapRepo final : public FinancialCapRepo {
 public:
  // Holds the cap that the simulated other writer stores.
  explicit RacedCapRepo(domain::FinancialCap cap) : cap_(std::move(cap)) {}
  // The first lookup sees no cap and every later one sees `cap_`, as if another writer inserted it
  // in between; lookups_ counts the calls.
  Awaitable<FindResult> find_active(domain::OrgId) override {
    if (++lookups_ == 1) co_return std::nullopt;
    co_return cap_;
  }
  Awaitable<FindResult> find_by_id(domain::FinancialCapId) override { co_return std::nullopt; }
  // Counts inserts; the race test expects none, because the second lookup already finds the cap.
  Awaitable<CapResult> insert(NewFinancialCap) override {
    ++inserts_;
    co_return cap_;
  }
  Awaitable<CapResult> update(domain::OrgId, domain::FinancialCapId, FinancialCapPatch) override {
    co_return std::unexpected(RepositoryError::not_found());
  }
  // Public so the test can check how many lookups and inserts the use case made.
  int lookups_ = 0;
  int inserts_ = 0;

 private:
  domain::FinancialCap cap_;
};

// An active monthly cap whose creator and updater are the same new user.
domain::FinancialCap cap_of(const domain::OrgId& org, std::uint64_t limit_micros) {
  const domain::UserId user = domain::UserId::new_id();
  return domain::FinancialCap{.id = domain::FinancialCapId::new_id(),
                              .organization_id = org,
                              .usd_limit = UsdAmount::from_micros(limit_micros),
                              .period = domain::BudgetPeriod::Month,
                              .is_active = true,
                              .created_by = user,
                              .updated_by = user};
}

// Only the limit varies; the period, the threshold list {50} and {"email"} stay fixed, so every
// call is valid apart from the limit.
PutFinancialCapCommand command_of(std::uint64_t limit_micros) {
  return PutFinancialCapCommand{UsdAmount::from_micros(limit_micros), domain::BudgetPeriod::Day,
                                {50}, {"email"}};
}

// The first lookup takes the create path, and the second one, made before inserting, finds the
// other writer's cap. That yields duplicate_active_cap at the Create stage, and lookups_ is 2 and
// inserts_ is 0.
TEST(PutFinancialCap, ACapCreatedBetweenTheLookupsIsAConflictAndNothingIsInserted) {
  const FinancialActor actor{domain::OrgId::new_id(), domain::UserId::new_id()};
  RacedCapRepo caps(cap_of(actor.organization_id, 1'000'000));
  auto result = run_blocking(put_financial_cap(caps, actor, command_of(5'000'000)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().stage, CapWriteStage::Create);
  EXPECT_EQ(result.error().error, domain::BudgetError::duplicate_active_cap());
  EXPECT_EQ(caps.lookups_, 2);
  EXPECT_EQ(caps.inserts_, 0);
}

// One store is used throughout: the failure armed with fail_next hits only the first lookup, and
// the later calls see a working store.
TEST(PutFinancialCap, FailuresNameTheirStage) {
  const FinancialActor actor{domain::OrgId::new_id(), domain::UserId::new_id()};
  FakeFinancialCapRepo caps;
  caps.fail_next(RepositoryError::backend("down"));
  auto lookup = run_blocking(put_financial_cap(caps, actor, command_of(1)));
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().stage, CapWriteStage::Lookup);
  // Repository failures reach the caller as backend errors with the "fallo de persistencia: "
  // prefix.
  EXPECT_EQ(lookup.error().error, domain::BudgetError::backend("fallo de persistencia: down"));

  // A zero limit is refused at the Create stage as invalid_limit, since no cap exists yet.
  auto zero = run_blocking(put_financial_cap(caps, actor, command_of(0)));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().stage, CapWriteStage::Create);
  EXPECT_EQ(zero.error().error, domain::BudgetError::invalid_limit());

  auto created = run_blocking(put_financial_cap(caps, actor, command_of(2'000'000)));
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(created->created);
  // A cap now exists, so the same call updates it in place: same id, new limit, and created is
  // false.
  auto updated = run_blocking(put_financial_cap(caps, actor, command_of(3'000'000)));
  ASSERT_TRUE(updated.has_value());
  EXPECT_FALSE(updated->created);
  EXPECT_EQ(updated->cap.id, created->cap.id);
  EXPECT_EQ(updated->cap.usd_limit, UsdAmount::from_micros(3'000'000));
}

// The scope organization is a new id, not the actor's, so the check needs no data.
TEST(CreateBudget, AScopeOfAnotherOrganizationIsRefusedBeforeAnyRead) {
  const FinancialActor actor{domain::OrgId::new_id(), domain::UserId::new_id()};
  FakeBudgetRepo budgets;
  FakeFinancialCapRepo caps;
  // A failure armed on each store would surface if either were read.
  budgets.fail_next(RepositoryError::backend("read"));
  caps.fail_next(RepositoryError::backend("read"));
  CreateBudgetCommand command{.scope_organization_id = domain::OrgId::new_id(),
                              .name = "Equipo",
                              .usd_limit = UsdAmount::from_micros(1)};
  // Either store would answer its first read with a backend error, so scope_org_mismatch proves
  // nothing was read first.
  auto result = run_blocking(create_budget(budgets, caps, actor, command));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), domain::BudgetError::scope_org_mismatch());
}

}  // namespace
}  // namespace financial_admin_test
}  // namespace kestro::app
