// GET /v1/admin/usage and /v1/admin/costs through the whole router over PostgreSQL: the range
// and grouping checks, and sums over a busy range checked against totals computed here.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/routes/admin_money/money_harness.hpp"

namespace kestro::api::money_test {
namespace report_routes_pgtest {
namespace {

using namespace std::chrono;

// The four field errors the report routes can give, shared by both routes.
const Expect kToDate = invalid("to", "Fecha inválida (esperado RFC3339).");
const Expect kFromDate = invalid("from", "Fecha inválida (esperado RFC3339).");
const Expect kRange = invalid("from", "El rango `from`/`to` es inválido.");
const Expect kGroupBy =
    invalid("group_by", "Agrupación inválida. Valores: total, api_key, provider, model, day.");

// expect defaults to a 200 answer, in which case from and to are the bounds the answer must echo.
struct RangeCase {
  std::string name;
  std::string query;
  Expect expect;
  std::string from{};  // the echoed bounds, when 200
  std::string to{};
};

// The no-query row expects the server's clock to read 2033-05-18T03:33:20Z, thirty days after the
// echoed from. Bounds are echoed as written, fractions and offsets included. %2B encodes a plus
// sign, which a raw query could turn into a space. Where two checks fail, to is blamed before
// from, and the range before group_by.
const std::vector<RangeCase> kRangeCases = {
    {"NoQueryIsTheLastThirtyDays", "", {}, "2033-04-18T03:33:20Z", "2033-05-18T03:33:20Z"},
    {"OnlyToKeepsItsOffset", "?to=2033-05-10T10:00:00.25-03:00", {},
     "2033-04-10T10:00:00.25-03:00", "2033-05-10T10:00:00.25-03:00"},
    {"BothEchoedAsGiven", "?from=2033-01-01T00:00:00%2B01:30&to=2033-02-01T00:00:00Z", {},
     "2033-01-01T00:00:00+01:30", "2033-02-01T00:00:00Z"},
    {"EqualBoundsPass", "?from=2033-05-01T00:00:00Z&to=2033-05-01T00:00:00Z", {},
     "2033-05-01T00:00:00Z", "2033-05-01T00:00:00Z"},
    {"BadTo", "?to=2033-05-01", kToDate},
    {"ToBeforeFrom", "?from=nope&to=nope", kToDate},
    {"BadFrom", "?from=2033-05-01%2000:00:00Z", kFromDate},
    {"EmptyFrom", "?from=", kFromDate},
    {"FromAfterTo", "?from=2033-05-02T00:00:00Z&to=2033-05-01T00:00:00Z", kRange},
    {"OffsetsAreComparedAsInstants", "?from=2033-05-01T02:00:00%2B01:00&to=2033-05-01T00:30:00Z",
     kRange},
    {"RangeBeforeGroupBy", "?from=2033-05-02T00:00:00Z&to=2033-05-01T00:00:00Z&group_by=week",
     kRange},
    {"CapitalisedGroupBy", "?group_by=Day", kGroupBy},
    {"EmptyGroupBy", "?group_by=", kGroupBy},
    // Instants no answer can hold: a `to` past year 9999, and a `to` whose default `from` would
    // fall before year 0.
    {"ToBeyondYear9999", "?to=10000-01-01T00:00:00Z", kToDate},
    {"DefaultFromBeforeYearZero", "?to=0000-01-15T00:00:00Z", kFromDate},
};

class ReportRanges : public MoneyRouteTableTest<RangeCase> {};

// Runs every row against both routes with a fresh organization that has no usage, so each accepted
// range gives an empty rows array.
TEST_P(ReportRanges, CheckToThenFromThenTheRangeThenTheGrouping) {
  const RangeCase& c = GetParam();
  const Seeded o = owner();
  for (const char* route : {"/v1/admin/usage", "/v1/admin/costs"}) {
    SCOPED_TRACE(route);
    auto res = get(o, route + c.query);
    expect_answer(res, c.expect);
    // Error rows were already fully checked by expect_answer; only 200 answers carry bounds to
    // compare.
    if (c.expect.status != 200) continue;
    const auto body = json_of(res).as_object();
    EXPECT_EQ(body.at("from").as_string(), c.from);
    EXPECT_EQ(body.at("to").as_string(), c.to);
    EXPECT_EQ(body.at("rows"), boost::json::array());
  }
}

INSTANTIATE_TEST_SUITE_P(All, ReportRanges, testing::ValuesIn(kRangeCases), case_name<RangeCase>);

// Running sums for one group, built in the test to compare with the route's answer. estimated is
// true when any record in the group is estimated.
struct Totals {
  std::uint64_t count = 0, tokens_in = 0, tokens_out = 0, cost = 0;
  bool estimated = false;
};
using Expected = std::map<std::optional<std::string>, Totals>;

// The UTC calendar date of a microsecond timestamp, as YYYY-MM-DD. floor keeps times before the
// epoch on the right day. The day grouping's keys are compared against this text.
std::string utc_date(std::int64_t unix_us) {
  const year_month_day ymd{floor<days>(sys_time<microseconds>(microseconds(unix_us)))};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

class UsageReports : public MoneyRouteTest {};

// Seeds 12000 records over ten days in one organization, then checks every grouping of both routes
// against sums kept here, comparing rows by position.
TEST_F(UsageReports, SumsOfABusyRangeMatchTotalsComputedApartForEachGrouping) {
  const Seeded o = owner();
  const Seeded other = owner();
  const UsageRefs refs = seed_refs(*env_, o, 3);
  const std::int64_t from_us = sys_time<microseconds>(sys_days{2033y / May / 1})
                                   .time_since_epoch()
                                   .count();
  // 2033-05-11T00:00:00Z, the same instant as the query's to of 2033-05-10T21:00:00-03:00.
  const std::int64_t to_us = from_us + std::int64_t{10} * 86'400'000'000;  // ten days
  // Every fourth index gives an empty id, stored as NULL, and the rest cycle through the three
  // ids. Passing i, i / 3 and i / 7 spreads keys, providers and models differently, so the
  // groupings do not line up.
  const auto pick = [](const std::vector<std::string>& ids, int i) {
    return i % 4 == 3 ? std::string() : ids[static_cast<std::size_t>(i % 4) % ids.size()];
  };

  std::vector<UsageSeed> rows;
  std::map<std::string, Expected> expected;  // by grouping name
  // Records are 72 seconds apart, which is 1200 per UTC day, so i / 1200 picks the day. May 1 to 9
  // hold 1200 records each and May 10 holds 1199. The last record, moved onto to, forms a May 11
  // group of one.
  for (int i = 0; i < 12'000; ++i) {
    UsageSeed r{.api_key_id = pick(refs.api_keys, i),
                .provider_id = pick(refs.providers, i / 3),
                .model_id = pick(refs.models, i / 7),
                .tokens_input = (i * 37) % 5000,
                .tokens_output = (i * 53) % 7000,
                .cost_micros = (i % 1000) * 1234 + (i % 7),
                .estimated = i % 499 == 0,
                // The first record on `from`, the last on `to`; crossing UTC midnights.
                .occurred_unix_us = i == 11'999 ? to_us : from_us + i * std::int64_t{72'000'000}};
    rows.push_back(r);
    const std::map<std::string, std::optional<std::string>> keys = {
        {"total", std::nullopt},
        {"api_key", r.api_key_id.empty() ? std::nullopt : std::optional(r.api_key_id)},
        {"provider", r.provider_id.empty() ? std::nullopt : std::optional(r.provider_id)},
        {"model", r.model_id.empty() ? std::nullopt : std::optional(r.model_id)},
        {"day", utc_date(r.occurred_unix_us)}};
    for (const auto& [grouping, key] : keys) {
      // Each record adds to one group in every grouping, and the group is created on first use.
      Totals& t = expected[grouping][key];
      ++t.count;
      t.tokens_in += static_cast<std::uint64_t>(r.tokens_input);
      t.tokens_out += static_cast<std::uint64_t>(r.tokens_output);
      t.cost += static_cast<std::uint64_t>(r.cost_micros);
      t.estimated = t.estimated || r.estimated;
    }
  }
  // Outside the range, and another organization's record inside it.
  rows.push_back({.cost_micros = 999'000'000, .occurred_unix_us = from_us - 1});
  rows.push_back({.cost_micros = 999'000'000, .occurred_unix_us = to_us + 1});
  seed_usage(*env_, o.org, rows);
  // Inside the range but in another organization, so it must not appear in o's reports.
  seed_usage(*env_, other.org, {{.cost_micros = 999'000'000, .occurred_unix_us = from_us + 1}});

  // `to` is given at -03:00: the bounds echo it, and days stay UTC dates.
  const std::string range = "from=2033-05-01T00:00:00Z&to=2033-05-10T21:00:00-03:00";
  // group_by comes first in one query and last in the other, so the parameter order varies too.
  for (const auto& [grouping, groups] : expected) {
    SCOPED_TRACE(grouping);
    auto usage = get(o, "/v1/admin/usage?group_by=" + grouping + "&" + range);
    auto costs = get(o, "/v1/admin/costs?" + range + "&group_by=" + grouping);
    ASSERT_EQ(usage.status, 200u) << usage.body;
    ASSERT_EQ(costs.status, 200u) << costs.body;
    const auto u = json_of(usage).as_object();
    const auto c = json_of(costs).as_object();
    EXPECT_EQ(u.at("from").as_string(), "2033-05-01T00:00:00Z");
    EXPECT_EQ(u.at("to").as_string(), "2033-05-10T21:00:00-03:00");
    EXPECT_EQ(c.at("currency").as_string(), "USD");
    const auto& urows = u.at("rows").as_array();
    const auto& crows = c.at("rows").as_array();
    // Matching the group count computed here means no extra group, such as one for excluded
    // records, slips in.
    ASSERT_EQ(urows.size(), groups.size());
    ASSERT_EQ(crows.size(), groups.size());
    std::size_t i = 0;
    // std::map orders the keyless group first, then keys by their bytes: the answer's order.
    for (const auto& [key, t] : groups) {
      SCOPED_TRACE(key.value_or("null"));
      const auto& ur = urows[i].as_object();
      const auto& cr = crows[i].as_object();
      ++i;
      const boost::json::value group = key ? boost::json::value(*key) : boost::json::value(nullptr);
      EXPECT_EQ(ur.at("group_by").as_string(), grouping);
      EXPECT_EQ(ur.at("group"), group);
      EXPECT_EQ(ur.at("request_count").to_number<std::uint64_t>(), t.count);
      EXPECT_EQ(ur.at("tokens_input").to_number<std::uint64_t>(), t.tokens_in);
      EXPECT_EQ(ur.at("tokens_output").to_number<std::uint64_t>(), t.tokens_out);
      EXPECT_EQ(ur.at("tokens_total").to_number<std::uint64_t>(), t.tokens_in + t.tokens_out);
      EXPECT_EQ(cr.at("group_by").as_string(), grouping);
      EXPECT_EQ(cr.at("group"), group);
      EXPECT_EQ(cr.at("request_count").to_number<std::uint64_t>(), t.count);
      // Costs are compared as the decimal text UsdAmount writes for the summed micros.
      EXPECT_EQ(cr.at("cost_usd").as_string(), domain::UsdAmount::from_micros(t.cost).to_string());
      EXPECT_EQ(cr.at("cost_estimated").as_bool(), t.estimated);
    }
  }
}

// Records with no cost still count as requests and sum to a zero amount written with six decimals.
// With no query, the default range and the total grouping apply.
TEST_F(UsageReports, GroupsWithFreeRequestsShowZeroCost) {
  const Seeded o = owner();
  const std::int64_t at = sys_time<microseconds>(sys_days{2033y / May / 17}).time_since_epoch().count();
  // May 17 lies within the default thirty days that end at the server's now.
  seed_usage(*env_, o.org, {{.occurred_unix_us = at}, {.occurred_unix_us = at + 1}});
  auto res = get(o, "/v1/admin/costs");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(json_of(res).at("rows"),
            boost::json::parse(R"([{"group_by":"total","group":null,"request_count":2,)"
                               R"("cost_usd":"0.000000","cost_estimated":false}])"));
}

}  // namespace
}  // namespace report_routes_pgtest
}  // namespace kestro::api::money_test
