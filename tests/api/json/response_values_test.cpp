/*
 * Checks how domain values, derived schemas, secret-carrying types, SSE frames and ordinal
 * timestamps come out of the same to_json codec. Domain ids are written as their text, and USD
 * amounts, built from micro-units, as strings with six decimals. extended() writes a base schema's
 * members before the derived struct's own. kCarriesSecret is a compile-time flag that the
 * assertions expect to be set whenever a SecretText is reachable through members, optionals,
 * vectors or pages. sse_event and sse_done_event build raw event-stream frames.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/json/body.hpp"
#include "api/json/codec.hpp"
#include "api/json/domain_values.hpp"
#include "api/json/extended.hpp"
#include "api/json/ordinal_time.hpp"
#include "api/json/secret_text.hpp"
#include "api/json/sse.hpp"

namespace kestro::api::json {
namespace response_values_test {
namespace {

using namespace std::chrono;

// spent uses member, so an empty value is written as null, while model uses omitted_when_absent,
// so an empty value drops the key; the cases cover both.
struct Amounts {
  domain::OrgId id;
  domain::UsdAmount limit;
  std::optional<domain::UsdAmount> spent;
  std::optional<domain::ModelId> model;
};
constexpr auto describe(Tag<Amounts>) {
  using T = Amounts;
  return open_object(member("id", &T::id), member("limit", &T::limit), member("spent", &T::spent),
                     omitted_when_absent("model", &T::model));
}

TEST(WriteDomainValues, IdsAsTextAndAmountsAsSixDecimalStrings) {
  const auto org = domain::OrgId::parse("org_abcdefghijklmnopqrstuvwxyz").value();
  const auto model = domain::ModelId::parse("mdl_234567abcdefghijklmnopqrst").value();
  struct Case {
    std::string name;
    std::uint64_t limit;
    std::optional<std::uint64_t> spent;
    bool with_model;
    std::string expected;
  };
  // from_micros takes millionths of a dollar: 300'000'000 gives "300.000000", 5 gives "0.000005",
  // 1'234'567 gives "1.234567", and zero is still padded to six decimals.
  const std::vector<Case> cases = {
      {"WholeDollars", 300'000'000, std::nullopt, false,
       R"({"id":"org_abcdefghijklmnopqrstuvwxyz","limit":"300.000000","spent":null})"},
      {"Millionths", 5, 1'234'567, true,
       R"({"id":"org_abcdefghijklmnopqrstuvwxyz","limit":"0.000005","spent":"1.234567","model":"mdl_234567abcdefghijklmnopqrst"})"},
      {"Zero", 0, 0, false,
       R"({"id":"org_abcdefghijklmnopqrstuvwxyz","limit":"0.000000","spent":"0.000000"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional members start empty, and each case fills in only what it names, so the null and
    // omitted forms are both exercised.
    Amounts a{org, domain::UsdAmount::from_micros(c.limit), std::nullopt, std::nullopt};
    if (c.spent) a.spent = domain::UsdAmount::from_micros(*c.spent);
    if (c.with_model) a.model = model;
    EXPECT_EQ(*to_json(a), c.expected);
  }
}

struct Base {
  std::string id;
  std::optional<std::string> note;
};
constexpr auto describe(Tag<Base>) {
  return open_object(member("id", &Base::id), member("note", &Base::note));
}

struct Created : Base {
  SecretText secret;
};
// kSchema<Base> brings Base's table, and the secret member is appended after it, so id and note
// are written before secret.
constexpr auto describe(Tag<Created>) {
  return extended(kSchema<Base>, member("secret", &Created::secret));
}

struct Listing {
  std::vector<Base> rows;
};
constexpr auto describe(Tag<Listing>) { return open_object(member("rows", &Listing::rows)); }

struct Nested {
  std::optional<std::vector<Created>> created;
};
constexpr auto describe(Tag<Nested>) { return open_object(member("created", &Nested::created)); }

TEST(WriteExtendedBody, BaseMembersFirstThenItsOwn) {
  // The secret is written with ordinary string escaping, as the escaped quote in the expected text
  // shows.
  Created c{{"x_1", std::nullopt}, SecretText::copy_of("s3cr\"t")};
  EXPECT_EQ(*to_json(c), R"({"id":"x_1","note":null,"secret":"s3cr\"t"})");
  // The base alone never shows the secret, even when cut from a created value.
  const Base& base = c;
  EXPECT_EQ(*to_json(base), R"({"id":"x_1","note":null})");
}

TEST(SecretText, FoundAtAnyDepthOfADescribedBody) {
  // The flag is found through a direct member, through std::optional<std::vector<Created>>, and
  // through CursorPage. Listing holds only Base rows, so it stays unflagged.
  static_assert(kCarriesSecret<SecretText>);
  static_assert(kCarriesSecret<Created>);
  static_assert(kCarriesSecret<Nested>);
  static_assert(kCarriesSecret<CursorPage<Created>>);
  static_assert(!kCarriesSecret<Base>);
  static_assert(!kCarriesSecret<Listing>);
  static_assert(!kCarriesSecret<CursorPage<Base>>);
  static_assert(!kCarriesSecret<std::string>);
  // Base's members are copyable, so Created stays non-copyable only as long as SecretText is.
  static_assert(!std::is_copy_constructible_v<Created>);
  // Every check above runs at compile time; this only gives the test a result.
  SUCCEED();
}

TEST(SseFraming, NamedEventsAndTheTerminalMarker) {
  // A named event puts its event line before the data line, and every frame ends with an empty
  // line; the done frame has no event line.
  EXPECT_EQ(sse_event("message.delta", R"({"choice_index":0})"),
            "event: message.delta\ndata: {\"choice_index\":0}\n\n");
  EXPECT_EQ(sse_done_event(), "data: [DONE]\n\n");
}

struct Bundle {
  std::optional<OrdinalTime> loaded_at;
};
constexpr auto describe(Tag<Bundle>) {
  return open_object(omitted_when_absent("loaded_at", &Bundle::loaded_at));
}

// The array holds the year, the day of the year, the hours, minutes and seconds, and the
// nanoseconds, followed by three zeros in every case shown.
TEST(WriteOrdinalTime, NineIntegers) {
  struct Case {
    std::string name;
    sys_time<nanoseconds> at;
    std::string expected;
  };
  const auto may22 = sys_days(2026y / May / 22);
  // May 22 is day 31+28+31+30+22 = 142 of 2026. December 31 of leap year 2024 is day 366.
  // 1969-12-31 stays in 1969 as day 365 even though it lies before the epoch.
  const std::vector<Case> cases = {
      {"HalfSecond", may22 + 8h + 30min + 5s + 500ms, "[2026,142,8,30,5,500000000,0,0,0]"},
      {"FirstInstantOfAYear", sys_days(2026y / January / 1), "[2026,1,0,0,0,0,0,0,0]"},
      {"LastDayOfALeapYear", sys_days(2024y / December / 31) + 23h + 59min + 59s + 1ns,
       "[2024,366,23,59,59,1,0,0,0]"},
      {"BeforeTheEpoch", sys_days(1969y / December / 31) + 12h, "[1969,365,12,0,0,0,0,0,0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*to_json(Bundle{OrdinalTime{c.at}}), R"({"loaded_at":)" + c.expected + "}");
  }
  // An absent OrdinalTime is omitted, so the object is empty.
  EXPECT_EQ(*to_json(Bundle{}), "{}");
}

}  // namespace
}  // namespace response_values_test
}  // namespace kestro::api::json
