// GET and PUT /v1/admin/financial-cap and GET /v1/admin/financial-cap/usage through the whole
// router over PostgreSQL.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/admin_money/money_harness.hpp"

namespace kestro::api::money_test {
namespace financial_cap_routes_pgtest {
namespace {

using namespace std::chrono;

// rest is appended inside the object after period, so it must start with a comma; usd_limit is
// always sent as a JSON string.
std::string cap_body(std::string usd_limit, std::string period, std::string rest = "") {
  return R"({"usd_limit":")" + usd_limit + R"(","period":")" + period + R"(")" + rest + "}";
}

class FinancialCapRoutes : public MoneyRouteTest {};

// Before any PUT both the cap and its usage answer not found; the first PUT creates (201) and
// later PUTs change the same row (200).
TEST_F(FinancialCapRoutes, FirstPutCreatesThenLaterPutsChangeTheSameCap) {
  const Seeded o = owner();
  expect_answer(get(o, "/v1/admin/financial-cap"), kNotFound);
  expect_answer(get(o, "/v1/admin/financial-cap/usage"), kNotFound);

  auto created = call(*env_, "PUT", "/v1/admin/financial-cap", o.token,
                      cap_body("+300.00", "month",
                               R"(,"alert_thresholds":[80,50,80],"alert_channels":["email","email"])"));
  ASSERT_EQ(created.status, 201u) << created.body;
  const auto first = json_of(created).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "usd_limit", "period", "alert_thresholds",
                                            "alert_channels", "is_active", "created_by",
                                            "updated_by", "created_at", "updated_at"}));
  EXPECT_EQ(first.at("usd_limit").as_string(), "300.000000");
  EXPECT_EQ(first.at("period").as_string(), "month");
  // Thresholds [80,50,80] become [50,80], while duplicate channels are kept as sent.
  EXPECT_EQ(first.at("alert_thresholds"), boost::json::parse("[50,80]"));
  EXPECT_EQ(first.at("alert_channels"), boost::json::parse(R"(["email","email"])"));
  EXPECT_TRUE(first.at("is_active").as_bool());
  EXPECT_EQ(first.at("created_by").as_string(), o.user.str());

  auto read = get(o, "/v1/admin/financial-cap");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(json_of(read), json_of(created));

  // A second member changes it in place; a missing alert_channels clears the channels.
  const Seeded admin = run_blocking(testing_support::seed_member_in(
      env_->backend, o.org,
      {.role = domain::Role::Admin,
       .overrides = {{domain::Capability::ManageFinancialCap, domain::CapabilityEffect::Grant}}}));
  // Under this admin's grant the PUT changes the existing cap and keeps its id, created_at and
  // created_by.
  auto changed = call(*env_, "PUT", "/v1/admin/financial-cap", admin.token,
                      cap_body("1.1234567", "week", R"(,"alert_thresholds":[100])"));
  ASSERT_EQ(changed.status, 200u) << changed.body;
  const auto second = json_of(changed).as_object();
  EXPECT_EQ(second.at("id"), first.at("id"));
  EXPECT_EQ(second.at("created_at"), first.at("created_at"));
  EXPECT_EQ(second.at("created_by"), first.at("created_by"));
  EXPECT_EQ(second.at("updated_by").as_string(), admin.user.str());
  // 1.1234567 becomes 1.123456: digits past the sixth decimal are dropped, not rounded.
  EXPECT_EQ(second.at("usd_limit").as_string(), "1.123456");
  EXPECT_EQ(second.at("period").as_string(), "week");
  // The second PUT sent no alert_channels, and the stored channels are now empty, so a PUT
  // replaces the whole cap rather than merging.
  EXPECT_EQ(second.at("alert_channels"), boost::json::array());
}

struct PutCase {
  std::string name;
  std::string body;
  Expect expect;
};

// The same messages as the budget routes, defined again because each file keeps them in its own
// anonymous namespace.
const Expect kCreateLimit =
    invalid("usd_limit", "El límite debe ser un monto USD positivo (ej. \"300.00\").");
const Expect kPeriod =
    invalid("period", "Período desconocido. Valores: day, week, month, quarter, year.");
const Expect kThresholdsRequired =
    invalid("alert_thresholds", "Se requiere al menos un umbral de alerta (1–100).");
const Expect kThresholdsRange =
    invalid("alert_thresholds", "Los umbrales deben ser enteros entre 1 y 100.");
const Expect kTooLarge = invalid("usd_limit", "El límite no puede superar 99999999.999999 USD.");

// LimitBeforePeriod and PeriodBeforeThresholds pin the order usd_limit, period, alert_thresholds;
// a leading blank or a missing integer part makes the limit unreadable, while a fractional or 256
// threshold fails as JSON.
const std::vector<PutCase> kPutRefusals = {
    {"ZeroLimit", cap_body("0", "month", R"(,"alert_thresholds":[50])"), kCreateLimit},
    {"LimitZeroAfterSixDecimals", cap_body("0.0000001", "month", R"(,"alert_thresholds":[50])"),
     kCreateLimit},
    {"NegativeLimit", cap_body("-5", "month", R"(,"alert_thresholds":[50])"), kCreateLimit},
    {"NoIntegerPart", cap_body(".5", "month", R"(,"alert_thresholds":[50])"), kCreateLimit},
    {"LeadingBlank", cap_body(" 300", "month", R"(,"alert_thresholds":[50])"), kCreateLimit},
    {"EmptyLimit", cap_body("", "month", R"(,"alert_thresholds":[50])"), kCreateLimit},
    {"LimitBeforePeriod", cap_body("abc", "Month", "") , kCreateLimit},
    {"LimitAboveTheColumn", cap_body("100000000", "month", R"(,"alert_thresholds":[50])"),
     kTooLarge},
    {"CapitalisedPeriod", cap_body("300", "Month", R"(,"alert_thresholds":[50])"), kPeriod},
    {"PeriodBeforeThresholds", cap_body("300", "monthly", ""), kPeriod},
    {"MissingThresholds", cap_body("300", "month"), kThresholdsRequired},
    {"EmptyThresholds", cap_body("300", "month", R"(,"alert_thresholds":[])"), kThresholdsRequired},
    {"ZeroThreshold", cap_body("300", "month", R"(,"alert_thresholds":[50,0])"), kThresholdsRange},
    {"ThresholdAbove100", cap_body("300", "month", R"(,"alert_thresholds":[101])"),
     kThresholdsRange},
    {"ThresholdBeyondAByte", cap_body("300", "month", R"(,"alert_thresholds":[256])"),
     kInvalidJson},
    {"FractionalThreshold", cap_body("300", "month", R"(,"alert_thresholds":[50.5])"),
     kInvalidJson},
    {"LimitAsNumber", R"({"usd_limit":300,"period":"month","alert_thresholds":[50]})",
     kInvalidJson},
    {"MissingPeriod", R"({"usd_limit":"300","alert_thresholds":[50]})", kInvalidJson},
};

class FinancialCapPutRefusals : public MoneyRouteTableTest<PutCase> {};

// A refused first PUT must leave no cap, so the later GET still answers not found.
TEST_P(FinancialCapPutRefusals, AnswerTheFirstFailedCheckAndStoreNothing) {
  const PutCase& c = GetParam();
  const Seeded o = owner();
  expect_answer(call(*env_, "PUT", "/v1/admin/financial-cap", o.token, c.body), c.expect);
  expect_answer(get(o, "/v1/admin/financial-cap"), kNotFound);
}

INSTANTIATE_TEST_SUITE_P(All, FinancialCapPutRefusals, testing::ValuesIn(kPutRefusals),
                         case_name<PutCase>);

// 99999999.999999 is the largest limit accepted on create; a larger one is then refused on update
// too.
TEST_F(FinancialCapRoutes, TheLargestLimitTheColumnHoldsIsStored) {
  const Seeded o = owner();
  auto res = call(*env_, "PUT", "/v1/admin/financial-cap", o.token,
                  cap_body("99999999.999999", "year", R"(,"alert_thresholds":[1])"));
  ASSERT_EQ(res.status, 201u) << res.body;
  EXPECT_EQ(json_of(res).at("usd_limit").as_string(), "99999999.999999");
  // Too large on an existing cap is refused too, and the cap keeps its limit.
  expect_answer(call(*env_, "PUT", "/v1/admin/financial-cap", o.token,
                     cap_body("100000000.000000", "year", R"(,"alert_thresholds":[1])")),
                kTooLarge);
  EXPECT_EQ(json_of(get(o, "/v1/admin/financial-cap")).at("usd_limit").as_string(),
            "99999999.999999");
}

// Six organizations make the race happen several times; statuses are sorted so it does not matter
// which request finished first.
TEST_F(FinancialCapRoutes, ConcurrentFirstPutsCreateOneCap) {
  // Each organization gets two first PUTs at once: one creates (201); the other either lost the
  // race (409) or came after and changed the cap (200). Never two caps, never a 500.
  constexpr int kOrgs = 6;
  for (int i = 0; i < kOrgs; ++i) {
    const Seeded o = owner();
    const std::string body = cap_body("10", "day", R"(,"alert_thresholds":[50])");
    // The lambdas capture o and body by reference, which is sound because both get() calls finish
    // inside this loop pass.
    auto a = std::async(std::launch::async,
                        [&] { return call(*env_, "PUT", "/v1/admin/financial-cap", o.token, body); });
    auto b = std::async(std::launch::async,
                        [&] { return call(*env_, "PUT", "/v1/admin/financial-cap", o.token, body); });
    std::vector<unsigned> statuses{a.get().status, b.get().status};
    std::ranges::sort(statuses);
    SCOPED_TRACE(i);
    EXPECT_TRUE(statuses == (std::vector<unsigned>{200, 201}) ||
                statuses == (std::vector<unsigned>{201, 409}));
    // Counting rows directly in the table checks there is one cap per organization, beyond the
    // status codes.
    auto caps = run_blocking(env_->backend.pool().query_one(
        infra::pg::Statement{.sql = "SELECT count(*) AS n FROM kestro.instance_financial_caps "
                                    "WHERE organization_id = $1"},
        o.org));
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(caps->get<std::int64_t>("n").value_or(-1), 1);
  }
}

// Microseconds since the Unix epoch, the unit UsageSeed takes for occurred_unix_us.
std::int64_t unix_us(sys_time<microseconds> t) { return t.time_since_epoch().count(); }

TEST_F(FinancialCapRoutes, UsageSumsEveryRecordOfTheWindowAndNoneOutsideIt) {
  const Seeded o = owner();
  const Seeded other = owner();
  // The fixed clock reads 2033-05-18T03:33:20Z; the month runs [2033-05-01, 2033-06-01).
  const sys_time<microseconds> start = sys_days{2033y / May / 1};
  const sys_time<microseconds> end = sys_days{2033y / June / 1};
  std::vector<UsageSeed> rows;
  std::uint64_t expected = 0;
  // Costs cycle with period 977: i = 0 costs 1 micro and i = 976 costs 976*1013+1 = 988689, so
  // every row adds at least 1 and a lost row changes the sum.
  for (int i = 0; i < 12'000; ++i) {
    const std::int64_t cost = (i % 977) * 1013 + 1;
    expected += static_cast<std::uint64_t>(cost);
    // Spread over the month; the first record sits exactly on the window's start.
    rows.push_back({.cost_micros = cost,
                    .occurred_unix_us = unix_us(start) + i * std::int64_t{200'000'000}});
  }
  // Outside the window: at its end (the next period's first instant) and just before its start.
  rows.push_back({.cost_micros = 50'000'000'000, .occurred_unix_us = unix_us(end)});
  rows.push_back({.cost_micros = 50'000'000'000, .occurred_unix_us = unix_us(start) - 1});
  seed_usage(*env_, o.org, rows);
  // Another organization's record inside the window.
  seed_usage(*env_, other.org,
             {{.cost_micros = 70'000'000'000, .occurred_unix_us = unix_us(start) + 1}});

  // A limit at which the use is 81 percent, whole part.
  const std::uint64_t limit = expected * 100 / 81;
  // Integer division can drift by the rounding of limit, so the assertion checks that this data
  // really lands at 81 percent.
  const std::uint64_t percent = expected * 100 / limit;
  ASSERT_EQ(percent, 81u);
  auto put = call(*env_, "PUT", "/v1/admin/financial-cap", o.token,
                  cap_body(domain::UsdAmount::from_micros(limit).to_string(), "month",
                           R"(,"alert_thresholds":[90,50,81,82,80])"));
  ASSERT_EQ(put.status, 201u) << put.body;

  auto res = get(o, "/v1/admin/financial-cap/usage");
  ASSERT_EQ(res.status, 200u) << res.body;
  const auto body = json_of(res).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"period_start", "period_end", "usd_limit", "usd_used",
                                            "thresholds_fired"}));
  EXPECT_EQ(body.at("period_start").as_string(), "2033-05-01T00:00:00Z");
  EXPECT_EQ(body.at("period_end").as_string(), "2033-06-01T00:00:00Z");
  EXPECT_EQ(body.at("usd_limit").as_string(), domain::UsdAmount::from_micros(limit).to_string());
  // usd_used is the sum of the 12,000 rows only, with the edge rows and the other organization's
  // 70,000 dollars excluded.
  EXPECT_EQ(body.at("usd_used").as_string(), domain::UsdAmount::from_micros(expected).to_string());
  EXPECT_EQ(body.at("thresholds_fired"), boost::json::parse("[50,80,81]"));
}

// A weekly window starts on the Monday before the fixed date and ends seven days later.
TEST_F(FinancialCapRoutes, UsageOfAWeeklyCapRunsFromMondayToMonday) {
  const Seeded o = owner();
  auto put = call(*env_, "PUT", "/v1/admin/financial-cap", o.token,
                  cap_body("100", "week", R"(,"alert_thresholds":[50])"));
  ASSERT_EQ(put.status, 201u) << put.body;
  auto res = get(o, "/v1/admin/financial-cap/usage");
  ASSERT_EQ(res.status, 200u) << res.body;
  const auto body = json_of(res).as_object();
  // 2033-05-18 is a Wednesday.
  EXPECT_EQ(body.at("period_start").as_string(), "2033-05-16T00:00:00Z");
  EXPECT_EQ(body.at("period_end").as_string(), "2033-05-23T00:00:00Z");
  // With no usage recorded, the amount used is zero at six decimals and no threshold fires.
  EXPECT_EQ(body.at("usd_used").as_string(), "0.000000");
  EXPECT_EQ(body.at("thresholds_fired"), boost::json::array());
}

}  // namespace
}  // namespace financial_cap_routes_pgtest
}  // namespace kestro::api::money_test
