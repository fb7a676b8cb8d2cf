/*
 * Tests the budget domain rules: parsing period and enforcement words, finding the UTC calendar
 * window that holds an instant, matching a budget's scope against a request, choosing the budgets
 * that apply, checking that limits nest inside their parent, and finding alert thresholds newly
 * crossed by a charge. Fixtures come from fixed identifiers built by id_of and from an active
 * organization-global monthly budget, which helpers narrow by tier or key. Most tests are
 * parameterized over named case tables, and PrintTo shows only a case's name so failure output
 * stays short.
 */
#include "domain/budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestro::domain {
namespace budget_test {
namespace {

using namespace std::chrono;

template <typename Id>
Id id_of(char fill) {
  // Builds the type's prefix, an underscore and 26 copies of fill, then calls value() on the parse
  // result, so every fixture id below depends on the parser accepting that form.
  return Id::parse(std::string(Id::kPrefix) + "_" + std::string(26, fill)).value();
}

// Fill letters 'a' and 'b' give two different ids of one type, for cases that need a mismatch.
const OrgId kOrg = id_of<OrgId>('a');
const OrgId kOtherOrg = id_of<OrgId>('b');
const ApiKeyId kKey = id_of<ApiKeyId>('a');
const ApiKeyId kOtherKey = id_of<ApiKeyId>('b');
const UserId kUser = id_of<UserId>('a');
const ProviderId kProvider = id_of<ProviderId>('a');
const ModelId kModel = id_of<ModelId>('a');
const KnowledgeSpaceId kSpace = id_of<KnowledgeSpaceId>('a');

// Whole dollars in micros: dollars(3) is 3'000'000 micros.
UsdAmount dollars(std::uint64_t whole) { return UsdAmount::from_micros(whole * 1'000'000); }

// An active organization-global monthly budget of `limit`; tests narrow its scope.
Budget budget(UsdAmount limit) {
  // No scope field is set, and that is what makes this budget organization-global. Each call gets
  // a fresh BudgetId, and the helpers below each add one scope dimension.
  return Budget{.id = BudgetId::new_id(),
                .organization_id = kOrg,
                .name = "presupuesto",
                .usd_limit = limit,
                .period = BudgetPeriod::Month,
                .enforcement = BudgetEnforcement::Block,
                .alert_thresholds = {50, 80, 100},
                .is_active = true,
                .created_by = kUser,
                .updated_by = kUser};
}

Budget tier_budget(UsdAmount limit, ModelTier tier = ModelTier::Fast) {
  // The default tier is Fast, the tier that request(ModelTier::Fast) carries.
  Budget b = budget(limit);
  b.scope_tier = tier;
  return b;
}

Budget key_budget(UsdAmount limit, ApiKeyId key = kKey) {
  Budget b = budget(limit);
  b.scope_api_key_id = key;
  return b;
}

FinancialCap cap(UsdAmount limit) {
  // An active monthly instance cap for kOrg; it is the parent the sum rule falls back on.
  return FinancialCap{.id = FinancialCapId::new_id(),
                      .organization_id = kOrg,
                      .usd_limit = limit,
                      .period = BudgetPeriod::Month,
                      .is_active = true,
                      .created_by = kUser,
                      .updated_by = kUser};
}

// --- Words -----------------------------------------------------------------------------------

TEST(BudgetWords, ParseIsExactAndCodesFollowDeclarationOrder) {
  // Each word's position in the list is the code it is expected to have, so reordering the
  // declaration breaks this test.
  const std::vector<std::string> periods = {"day", "week", "month", "quarter", "year"};
  for (std::size_t i = 0; i < periods.size(); ++i) {
    auto p = BudgetPeriod::parse(periods[i]);
    ASSERT_TRUE(p.has_value()) << periods[i];
    EXPECT_EQ(p->code(), i);
    EXPECT_EQ(p->text(), periods[i]);
  }
  const std::vector<std::string> enforcement = {"block", "alert", "degrade", "track_only"};
  for (std::size_t i = 0; i < enforcement.size(); ++i) {
    auto e = BudgetEnforcement::parse(enforcement[i]);
    ASSERT_TRUE(e.has_value()) << enforcement[i];
    EXPECT_EQ(e->code(), i);
  }
  // Parsing is exact: a capital letter, padding, a suffix, a hyphen or a missing underscore is
  // refused, and so is the empty string.
  for (const char* bad : {"Day", " day", "MONTH", "weekly", "track-only", "trackonly", ""}) {
    EXPECT_EQ(BudgetPeriod::parse(bad), std::nullopt) << bad;
    EXPECT_EQ(BudgetEnforcement::parse(bad), std::nullopt) << bad;
  }
}

// --- Windows ---------------------------------------------------------------------------------

struct WindowCase {
  std::string name;
  sys_seconds at;  // already in UTC
  BudgetPeriod period;
  // start and end are both midnights UTC, and the window covers [start, end).
  sys_days start;
  sys_days end;
};

// gtest prints parameters through this overload, so a failure shows only the case name.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

// A local wall-clock time at a UTC offset, as the absolute instant it names.
sys_seconds at_offset(sys_days date, hours h, minutes m, minutes offset) {
  // Subtracts the offset. At -3h, 23:30 on June 7 is 02:30 UTC on June 8; at +3h, 01:30 on June 7
  // is 22:30 UTC on June 6.
  return sys_seconds{date} + h + m - offset;
}

constexpr auto kJune = June;
// The windows around this instant end at 10000-01-01, one day past the last year an instant can
// name.
const sys_seconds kLastSecond = sys_days{9999y / December / 31} + 23h + 59min + 59s;
// Weeks start on Monday. June 10, 2026 is a Wednesday, and Sunday June 14 still belongs to the
// week of Monday June 8. December 28, 2026 is a Monday whose week ends in 2027. Quarters start in
// January, April, July and October.
const std::vector<WindowCase> kWindowCases = {
    {"WeekOfWednesday", sys_days{2026y / kJune / 10}, BudgetPeriod::Week,
     sys_days{2026y / kJune / 8}, sys_days{2026y / kJune / 15}},
    {"WeekOfSundayBelongsToPrecedingMonday", sys_days{2026y / kJune / 14} + 23h + 59min + 59s,
     BudgetPeriod::Week, sys_days{2026y / kJune / 8}, sys_days{2026y / kJune / 15}},
    {"WeekOfMondayStartsThatDay", sys_days{2026y / kJune / 8}, BudgetPeriod::Week,
     sys_days{2026y / kJune / 8}, sys_days{2026y / kJune / 15}},
    {"WeekAcrossYearEnd", sys_days{2026y / December / 28}, BudgetPeriod::Week,
     sys_days{2026y / December / 28}, sys_days{2027y / January / 4}},
    {"WeekOfNewYearsEve", sys_days{2026y / December / 31} + 12h, BudgetPeriod::Week,
     sys_days{2026y / December / 28}, sys_days{2027y / January / 4}},
    {"DayAtNegativeOffsetIsNextUtcDay", at_offset(sys_days{2026y / kJune / 7}, 23h, 30min, -3h),
     BudgetPeriod::Day, sys_days{2026y / kJune / 8}, sys_days{2026y / kJune / 9}},
    {"DayAtPositiveOffsetIsPreviousUtcDay",
     at_offset(sys_days{2026y / kJune / 7}, 1h, 30min, 3h), BudgetPeriod::Day,
     sys_days{2026y / kJune / 6}, sys_days{2026y / kJune / 7}},
    {"DayOfNewYearsEveEndsNextYear", sys_days{2026y / December / 31} + 23h, BudgetPeriod::Day,
     sys_days{2026y / December / 31}, sys_days{2027y / January / 1}},
    {"DayStartIsIncluded", sys_days{2026y / kJune / 7}, BudgetPeriod::Day,
     sys_days{2026y / kJune / 7}, sys_days{2026y / kJune / 8}},
    {"MonthOfLeapDay", sys_days{2024y / February / 29}, BudgetPeriod::Month,
     sys_days{2024y / February / 1}, sys_days{2024y / March / 1}},
    {"MonthOfDecember", sys_days{2026y / December / 15}, BudgetPeriod::Month,
     sys_days{2026y / December / 1}, sys_days{2027y / January / 1}},
    {"QuarterOfLeapDay", sys_days{2024y / February / 29}, BudgetPeriod::Quarter,
     sys_days{2024y / January / 1}, sys_days{2024y / April / 1}},
    {"QuarterOfJune", sys_days{2026y / kJune / 30} + 23h, BudgetPeriod::Quarter,
     sys_days{2026y / April / 1}, sys_days{2026y / July / 1}},
    {"QuarterOfOctoberFirst", sys_days{2026y / October / 1}, BudgetPeriod::Quarter,
     sys_days{2026y / October / 1}, sys_days{2027y / January / 1}},
    {"Year", sys_days{2026y / kJune / 7} + 5h, BudgetPeriod::Year, sys_days{2026y / January / 1},
     sys_days{2027y / January / 1}},
    {"YearBeforeTheEpoch", sys_days{1969y / December / 31} + 12h, BudgetPeriod::Year,
     sys_days{1969y / January / 1}, sys_days{1970y / January / 1}},
    {"DayBeforeTheEpoch", sys_days{1969y / December / 31} + 12h, BudgetPeriod::Day,
     sys_days{1969y / December / 31}, sys_days{1970y / January / 1}},
    // The last second an instant can name, far past where the clock's nanoseconds end (2262).
    {"DayOfTheLastDay", kLastSecond, BudgetPeriod::Day, sys_days{9999y / December / 31},
     sys_days{10000y / January / 1}},
    {"WeekOfTheLastDay", kLastSecond, BudgetPeriod::Week, sys_days{9999y / December / 27},
     sys_days{10000y / January / 3}},
    {"MonthOfTheLastDay", kLastSecond, BudgetPeriod::Month, sys_days{9999y / December / 1},
     sys_days{10000y / January / 1}},
    {"QuarterOfTheLastDay", kLastSecond, BudgetPeriod::Quarter, sys_days{9999y / October / 1},
     sys_days{10000y / January / 1}},
    {"YearOfTheLastDay", kLastSecond, BudgetPeriod::Year, sys_days{9999y / January / 1},
     sys_days{10000y / January / 1}},
};

class BudgetPeriodWindow : public testing::TestWithParam<WindowCase> {};

// Besides the exact bounds, start <= at < end is checked. The cases before 1970 show that a
// negative count still rounds down to its own day and year, not toward zero.
TEST_P(BudgetPeriodWindow, IsTheHalfOpenUtcCalendarWindow) {
  const WindowCase& c = GetParam();
  const BudgetWindow w = c.period.window(c.at);
  EXPECT_EQ(w.start, c.start);
  EXPECT_EQ(w.end, c.end);
  EXPECT_LE(Timestamp(w.start), c.at);
  EXPECT_GT(Timestamp(w.end), c.at);
}

INSTANTIATE_TEST_SUITE_P(All, BudgetPeriodWindow, testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return info.param.name; });

// One microsecond before midnight on Monday June 15 is still in the week of June 8, while that
// midnight itself opens the next week.
TEST(BudgetPeriodWindow, LastMicrosecondBelongsToTheWindowAndTheEndDoesNot) {
  const sys_days june8{2026y / kJune / 8};
  const Timestamp end = sys_days{2026y / kJune / 15};
  EXPECT_EQ(BudgetPeriod(BudgetPeriod::Week).window(end - microseconds{1}).start, june8);
  EXPECT_EQ(BudgetPeriod(BudgetPeriod::Week).window(end).start, sys_days{2026y / kJune / 15});

  // The last microsecond before year 10000 still gets its year window, and its day window ends
  // exactly at 10000-01-01.
  const Timestamp last = sys_days{10000y / January / 1} - microseconds{1};
  EXPECT_EQ(BudgetPeriod(BudgetPeriod::Year).window(last).start, sys_days{9999y / January / 1});
  EXPECT_EQ(BudgetPeriod(BudgetPeriod::Day).window(last).end, sys_days{10000y / January / 1});
}

// --- Scope match -----------------------------------------------------------------------------

struct MatchCase {
  std::string name;
  Budget budget;
  BudgetRequestScope scope;
  bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

// Carries every id the fixture budgets use except a knowledge space; cases change or clear one
// field to make a mismatch.
BudgetRequestScope request(std::optional<ModelTier> tier = std::nullopt) {
  return BudgetRequestScope{.organization_id = kOrg,
                            .tier = tier,
                            .api_key_id = kKey,
                            .user_id = kUser,
                            .provider_id = kProvider,
                            .model_id = kModel,
                            .knowledge_space_id = std::nullopt};
}

// The cases show the rule: each dimension a budget sets must be present and equal in the request,
// a dimension it leaves unset matches anything, and the organization must match as well.
std::vector<MatchCase> match_cases() {
  std::vector<MatchCase> cases;
  cases.push_back({"GlobalMatchesAnyTier", budget(dollars(1)), request(ModelTier::Deep), true});
  cases.push_back({"GlobalMatchesNoTier", budget(dollars(1)), request(), true});
  {
    BudgetRequestScope other = request();
    other.organization_id = kOtherOrg;
    cases.push_back({"OtherOrganization", budget(dollars(1)), other, false});
  }
  cases.push_back({"TierEqual", tier_budget(dollars(1)), request(ModelTier::Fast), true});
  cases.push_back({"TierDiffers", tier_budget(dollars(1)), request(ModelTier::Balanced), false});
  // An absent tier on the request is not a wildcard, so a tier budget does not match it.
  cases.push_back({"TierBudgetRequestWithoutTier", tier_budget(dollars(1)), request(), false});
  cases.push_back({"KeyEqual", key_budget(dollars(1)), request(ModelTier::Basic), true});
  cases.push_back({"KeyDiffers", key_budget(dollars(1), kOtherKey), request(), false});
  {
    BudgetRequestScope keyless = request();
    // Clearing the key makes it absent rather than different; the key budget is still expected to
    // refuse it.
    keyless.api_key_id.reset();
    cases.push_back({"KeyBudgetRequestWithoutKey", key_budget(dollars(1)), keyless, false});
  }
  {
    // With two dimensions set, both must agree, so a tier mismatch alone is enough to refuse.
    Budget b = tier_budget(dollars(1));
    b.scope_api_key_id = kKey;
    cases.push_back({"TierAndKeyBothEqual", b, request(ModelTier::Fast), true});
    cases.push_back({"TierAndKeyTierDiffers", b, request(ModelTier::Deep), false});
  }
  {
    Budget b = budget(dollars(1));
    b.scope_user_id = kUser;
    b.scope_provider_id = kProvider;
    b.scope_model_id = kModel;
    cases.push_back({"UserProviderModelEqual", b, request(), true});
  }
  {
    Budget b = budget(dollars(1));
    b.scope_model_id = id_of<ModelId>('z');
    cases.push_back({"ModelDiffers", b, request(), false});
  }
  {
    Budget b = budget(dollars(1));
    b.scope_kn_space_id = kSpace;
    // The base request has no knowledge space, so a space budget refuses it until the space is
    // filled in.
    cases.push_back({"SpaceBudgetRequestWithoutSpace", b, request(), false});
    BudgetRequestScope with_space = request();
    with_space.knowledge_space_id = kSpace;
    cases.push_back({"SpaceEqual", b, with_space, true});
  }
  return cases;
}

class BudgetScopeMatches : public testing::TestWithParam<MatchCase> {};

TEST_P(BudgetScopeMatches, MatchesOnEveryDimensionTheBudgetSets) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(budget_scope_matches(c.budget, c.scope), c.matches);
}

INSTANTIATE_TEST_SUITE_P(All, BudgetScopeMatches, testing::ValuesIn(match_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ApplicableBudgets, KeepsActiveMatchingBudgetsInInputOrder) {
  std::vector<Budget> budgets;
  budgets.push_back(key_budget(dollars(1)));                // 0 applies
  budgets.push_back(tier_budget(dollars(2)));               // 1 applies (fast)
  budgets.push_back(budget(dollars(3)));                    // 2 inactive global: skipped
  budgets.back().is_active = false;
  budgets.push_back(key_budget(dollars(4), kOtherKey));     // 3 other key
  budgets.push_back(budget(dollars(5)));                    // 4 applies
  budgets.push_back(tier_budget(dollars(6), ModelTier::Deep));  // 5 other tier

  // Returns pointers into budgets, so entries are compared by address. Index 2 is dropped for
  // being inactive, index 3 for its key and index 5 for its tier, which leaves 0, 1 and 4 in input
  // order.
  const auto applied = applicable_budgets(budgets, request(ModelTier::Fast));
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[0], &budgets[0]);
  EXPECT_EQ(applied[1], &budgets[1]);
  EXPECT_EQ(applied[2], &budgets[4]);

  // An empty budget list gives an empty result.
  EXPECT_TRUE(applicable_budgets({}, request()).empty());
}

// --- Sum rule --------------------------------------------------------------------------------

struct SumCase {
  std::string name;
  std::vector<Budget> budgets;
  std::optional<FinancialCap> cap;
  std::optional<BudgetParent> fails_with;  // nullopt: passes
};

void PrintTo(const SumCase& c, std::ostream* os) { *os << c.name; }

Budget inactive(Budget b) {
  b.is_active = false;
  return b;
}

std::vector<SumCase> sum_cases() {
  // UINT64_MAX micros is the largest amount, used to push a tier sum past 64 bits.
  const UsdAmount max = UsdAmount::from_micros(UINT64_MAX);
  const UsdAmount micro = UsdAmount::from_micros(1);
  // Active budgets scoped by tier alone are summed against the largest active global budget.
  // Without one, the sum is held to the cap instead, and globals themselves must stay within the
  // cap. OneMillionthOverGlobal: 30 + 70 dollars plus 1 micro is 100'000'001 micros against
  // 100'000'000. An overflowing sum counts as too large, not as wrapping. When there is no parent
  // at all, as in NoCapNoGlobalAlwaysPasses, nothing is compared. Key-scoped budgets are never
  // summed, even when they also set a tier, and periods are not compared.
  return {
      {"TiersWithinGlobal", {budget(dollars(100)), tier_budget(dollars(30)), tier_budget(dollars(70))},
       std::nullopt, std::nullopt},
      {"OneMillionthOverGlobal",
       {budget(dollars(100)), tier_budget(dollars(30)), tier_budget(dollars(70)), tier_budget(micro)},
       std::nullopt, BudgetParent::OrganizationGlobal},
      {"LargestGlobalIsTheParent",
       {budget(dollars(50)), budget(dollars(100)), tier_budget(dollars(100))}, std::nullopt,
       std::nullopt},
      {"GlobalOverCap", {budget(dollars(100))}, cap(UsdAmount::from_micros(99'999'999)),
       BudgetParent::InstanceCap},
      {"GlobalEqualToCap", {budget(dollars(100)), tier_budget(dollars(100))}, cap(dollars(100)),
       std::nullopt},
      {"TierOverGlobalReportedBeforeCap", {budget(dollars(100)), tier_budget(dollars(101))},
       cap(dollars(50)), BudgetParent::OrganizationGlobal},
      {"TiersOverCapWithoutGlobal", {tier_budget(dollars(60)), tier_budget(dollars(41))},
       cap(dollars(100)), BudgetParent::InstanceCap},
      {"TiersEqualToCapWithoutGlobal", {tier_budget(dollars(60)), tier_budget(dollars(40))},
       cap(dollars(100)), std::nullopt},
      {"NoCapNoGlobalAlwaysPasses", {tier_budget(max), tier_budget(max)}, std::nullopt,
       std::nullopt},
      {"TierOverflowUnderGlobal", {budget(max), tier_budget(max), tier_budget(micro)},
       std::nullopt, BudgetParent::OrganizationGlobal},
      {"TierOverflowUnderCap", {tier_budget(max), tier_budget(micro)}, cap(max),
       BudgetParent::InstanceCap},
      {"KeyBudgetsNeverSummed", {budget(dollars(1)), key_budget(max), key_budget(max)},
       cap(dollars(1)), std::nullopt},
      {"KeyBudgetWithTierNotSummed", {budget(dollars(1)), [&] {
                                         Budget b = tier_budget(dollars(500));
                                         b.scope_api_key_id = kKey;
                                         return b;
                                       }()},
       std::nullopt, std::nullopt},
      {"InactiveBudgetsIgnored",
       {inactive(budget(dollars(1))), tier_budget(dollars(10)), inactive(tier_budget(dollars(90)))},
       cap(dollars(10)), std::nullopt},
      {"InactiveGlobalLeavesTiersUnderCap", {inactive(budget(dollars(1000))), tier_budget(dollars(11))},
       cap(dollars(10)), BudgetParent::InstanceCap},
      {"PeriodsAreNotCompared", {budget(dollars(10)), [&] {
                                   Budget b = tier_budget(dollars(11));
                                   b.period = BudgetPeriod::Day;
                                   return b;
                                 }()},
       std::nullopt, BudgetParent::OrganizationGlobal},
      {"Empty", {}, cap(dollars(1)), std::nullopt},
  };
}

class ValidateBudgetSum : public testing::TestWithParam<SumCase> {};

TEST_P(ValidateBudgetSum, KeepsLimitsInsideTheirParents) {
  const SumCase& c = GetParam();
  // When both a global and the cap are exceeded, the global is the parent reported, as
  // TierOverGlobalReportedBeforeCap shows.
  const auto result = validate_budget_sum(c.budgets, c.cap);
  if (!c.fails_with) {
    // The streamed error is evaluated only if the expectation fails, which is when result holds an
    // error.
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    // A failure must be the sum_exceeds_parent error naming the expected parent.
    EXPECT_EQ(result.error(), BudgetError::sum_exceeds_parent(*c.fails_with));
  }
}

INSTANTIATE_TEST_SUITE_P(All, ValidateBudgetSum, testing::ValuesIn(sum_cases()),
                         [](const auto& info) { return info.param.name; });

// --- Thresholds ------------------------------------------------------------------------------

struct ThresholdCase {
  std::string name;
  // Threshold percentages in the order the budget lists them; fired holds those already alerted in
  // this window.
  std::vector<std::uint8_t> configured;
  UsdAmount before;
  UsdAmount after;
  UsdAmount limit;
  std::vector<std::uint8_t> fired;
  std::vector<std::uint8_t> expected;
};

void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }

// A threshold t is crossed when floor(before * 100 / limit) < t <= floor(after * 100 / limit) and
// t has not fired. RoundsDown: 49'999'999 micros of a 100-dollar limit floors to 49%, so 50 is not
// reached. StartingAtThreshold: before is already 50%, so 50 is not crossed again. A zero limit
// crosses nothing. With a 1-micro limit and UINT64_MAX used, the percentage saturates instead of
// overflowing, so both 1 and 100 are crossed.
const std::vector<ThresholdCase> kThresholdCases = {
    {"TwoCrossed", {50, 80, 100}, dollars(40), dollars(85), dollars(100), {}, {50, 80}},
    {"AlreadyFiredSkipped", {50, 80, 100}, dollars(40), dollars(85), dollars(100), {80}, {50}},
    {"ZeroLimitCrossesNothing", {50, 80, 100}, dollars(0), dollars(85), dollars(0), {}, {}},
    {"OverLimitCrossesHundred", {100}, dollars(90), dollars(150), dollars(100), {}, {100}},
    {"OverLimitHundredAlreadyFired", {100}, dollars(90), dollars(150), dollars(100), {100}, {}},
    {"ExactlyAtThresholdCrosses", {50}, dollars(49), dollars(50), dollars(100), {}, {50}},
    {"StartingAtThresholdDoesNotCrossAgain", {50}, dollars(50), dollars(60), dollars(100), {}, {}},
    {"RoundsDown", {50}, dollars(0), UsdAmount::from_micros(49'999'999), dollars(100), {}, {}},
    {"ConfiguredOrderKept", {80, 50}, dollars(0), dollars(90), dollars(100), {}, {80, 50}},
    {"DuplicateConfiguredReturnedTwice", {50, 50}, dollars(0), dollars(90), dollars(100), {},
     {50, 50}},
    {"FiredListUnsortedWithDuplicates", {50, 80, 100}, dollars(0), dollars(100), dollars(100),
     {100, 50, 100}, {80}},
    {"NoChargeCrossesNothing", {50}, dollars(60), dollars(60), dollars(100), {}, {}},
    {"HugeUsageSaturatesWithoutOverflow", {1, 100}, UsdAmount(),
     UsdAmount::from_micros(UINT64_MAX), UsdAmount::from_micros(1), {}, {1, 100}},
};

class CrossedThresholds : public testing::TestWithParam<ThresholdCase> {};

TEST_P(CrossedThresholds, ReturnsNewlyCrossedThresholds) {
  const ThresholdCase& c = GetParam();
  // The result keeps the configured order and duplicates, and skips anything in fired, whatever
  // its order or repeats.
  EXPECT_EQ(crossed_thresholds_for_amounts(c.configured, c.before, c.after, c.limit, c.fired),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(All, CrossedThresholds, testing::ValuesIn(kThresholdCases),
                         [](const auto& info) { return info.param.name; });

TEST(CrossedThresholds, PercentagesAreCompared) {
  const std::vector<std::uint8_t> configured = {10, 100};
  // Here the inputs are percentages, not amounts. An after value equal to the largest 32-bit
  // number crosses both thresholds.
  EXPECT_EQ(crossed_thresholds(configured, 0, 4'294'967'295u, {}),
            (std::vector<std::uint8_t>{10, 100}));
  // Going from 10 to 99 crosses nothing: 10 was already reached before and 100 is not reached yet.
  EXPECT_EQ(crossed_thresholds(configured, 10, 99, {}), (std::vector<std::uint8_t>{}));
  // Going from 9 to 10 crosses 10, because the upper bound is inclusive.
  EXPECT_EQ(crossed_thresholds(configured, 9, 10, {}), (std::vector<std::uint8_t>{10}));
}

// --- Errors ----------------------------------------------------------------------------------

TEST(BudgetError, DebugNamesTheCaseAndItsField) {
  // debug() gives the case name with its field in braces, and gives the bare name for a case
  // without fields.
  EXPECT_EQ(BudgetError::sum_exceeds_parent(BudgetParent::InstanceCap).debug(),
            "BudgetSumExceedsParent { parent: InstanceCap }");
  EXPECT_EQ(BudgetError::sum_exceeds_parent(BudgetParent::OrganizationGlobal).debug(),
            "BudgetSumExceedsParent { parent: OrganizationGlobal }");
  EXPECT_EQ(BudgetError::backend("x").debug(), "Backend { reason: \"x\" }");
  EXPECT_EQ(BudgetError::not_found().debug(), "NotFound");
  // These checks pin the numeric values of BudgetParent.
  EXPECT_EQ(static_cast<int>(BudgetParent::InstanceCap), 0);
  EXPECT_EQ(static_cast<int>(BudgetParent::OrganizationGlobal), 1);
}

}  // namespace
}  // namespace budget_test
}  // namespace kestro::domain
