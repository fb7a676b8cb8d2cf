// The range and grouping checks of the usage and cost reports, with a fixed "now".

#include "api/routes/admin_money/report_range.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/json/body.hpp"

namespace kestro::api {
namespace report_range_test {
namespace {

using namespace std::chrono;

// Fixed "now" of 2033-05-18T03:00:00Z, so the defaults are to = now and from = thirty days
// earlier, 2033-04-18T03:00:00Z.
const domain::Timestamp kNow = sys_days{2033y / May / 18} + hours(3);

std::string text_of(const ReportBound& bound) {
  // Writes the bound inside a one-element array so the test sees its JSON text, such as
  // ["2033-01-01T00:00:00Z"]. A failed write shows as '!' followed by the error text, which no
  // expected value matches.
  auto written = json::to_json(std::vector<ReportBound>{bound});
  return written ? *written : "!" + written.error().text;
}

struct RangeCase {
  std::string name;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::string expected;  // "[from,to]" as written, or "param: message"
};

// The order of the checks decides which param is blamed: to is read first, then from (given, or
// defaulted from to), and last the rule that from is not after to.
TEST(ParseReportRange, ReadsToThenFromThenTheOrder) {
  // Worked rows: a to of 2033-03-30T23:30:00-04:30 gives a default from thirty days earlier,
  // 2033-02-28, at the same offset. 9999-12-31T23:59:59-00:01 is 10000-01-01T00:00:59Z in UTC, so
  // it is refused. Thirty days before 0000-01-15 falls in year -1, so the error is blamed on from
  // even though from was not sent.
  const std::vector<RangeCase> cases = {
      {"Defaults", std::nullopt, std::nullopt,
       R"(["2033-04-18T03:00:00Z"] ["2033-05-18T03:00:00Z"])"},
      {"FromDefaultsToThirtyDaysBeforeToAtItsOffset", std::nullopt, "2033-03-30T23:30:00-04:30",
       R"(["2033-02-28T23:30:00-04:30"] ["2033-03-30T23:30:00-04:30"])"},
      {"LowerCaseLettersRead", "2033-01-01t00:00:00z", "2033-01-02T00:00:00Z",
       R"(["2033-01-01T00:00:00Z"] ["2033-01-02T00:00:00Z"])"},
      {"NegativeZeroOffsetIsUtc", "2033-01-01T00:00:00-00:00", std::nullopt,
       R"(["2033-01-01T00:00:00Z"] ["2033-05-18T03:00:00Z"])"},
      {"EqualInstantsAtDifferentOffsets", "2033-01-01T01:00:00+01:00", "2033-01-01T00:00:00Z",
       R"(["2033-01-01T01:00:00+01:00"] ["2033-01-01T00:00:00Z"])"},
      {"BadToWinsOverBadFrom", "x", "y", "to: Fecha inválida (esperado RFC3339)."},
      {"BadFrom", "2033-02-30T00:00:00Z", std::nullopt, "from: Fecha inválida (esperado RFC3339)."},
      {"FromAfterTo", "2033-01-01T00:00:00.000001Z", "2033-01-01T00:00:00Z",
       "from: El rango `from`/`to` es inválido."},
      {"ToInTheLastYear", std::nullopt, "9999-12-31T23:59:59Z",
       R"(["9999-12-01T23:59:59Z"] ["9999-12-31T23:59:59Z"])"},
      {"BothBeyondTheSystemClocksYears", "1600-01-01T00:00:00Z", "2300-01-01T00:00:00Z",
       R"(["1600-01-01T00:00:00Z"] ["2300-01-01T00:00:00Z"])"},
      {"ToAfterTheLastYear", std::nullopt, "9999-12-31T23:59:59-00:01",
       "to: Fecha inválida (esperado RFC3339)."},
      {"DefaultFromBeforeYearZero", std::nullopt, "0000-01-15T00:00:00Z",
       "from: Fecha inválida (esperado RFC3339)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto range = parse_report_range(c.from, c.to, kNow);
    // Formats a success as the two written bounds and a failure as "param: message", the two
    // shapes of the expected column.
    const std::string got = range ? text_of(range->from) + " " + text_of(range->to)
                                  : *range.error().param + ": " + range.error().message;
    EXPECT_EQ(got, c.expected);
  }
}

// Names must match exactly: a change of case, a surrounding space or a hyphen all fail, and the
// empty string is refused rather than taken as the default. Only an absent value gives Total.
TEST(ParseReportGroupBy, TakesTheFiveNamesExactly) {
  EXPECT_EQ(parse_report_group_by(std::nullopt), ReportGrouping::Total);
  const std::vector<std::pair<std::string, ReportGrouping>> names = {
      {"total", ReportGrouping::Total},       {"api_key", ReportGrouping::ApiKey},
      {"provider", ReportGrouping::Provider}, {"model", ReportGrouping::Model},
      {"day", ReportGrouping::Day}};
  for (const auto& [text, grouping] : names) EXPECT_EQ(parse_report_group_by(text), grouping);
  for (const char* bad : {"", "Day", " day", "week", "api-key"}) {
    SCOPED_TRACE(bad);
    auto refused = parse_report_group_by(std::string(bad));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().param, "group_by");
    EXPECT_EQ(refused.error().message,
              "Agrupación inválida. Valores: total, api_key, provider, model, day.");
  }
}

}  // namespace
}  // namespace report_range_test
}  // namespace kestro::api
