/*
 * Checks the exact text the JSON codec writes for described structs, strings, floating-point
 * numbers, timestamps, stored Boost.JSON values and list envelopes. A struct is made writable by a
 * describe(Tag<T>) overload built from open_object with member and omitted_when_absent entries,
 * and to_json follows that table. Each test dereferences the result of to_json and compares it
 * with a literal. A value that cannot be written, such as a timestamp outside years 0 to 9999,
 * leaves to_json empty, and json_response then answers a plain-text 500 instead of JSON.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "api/json/any_value.hpp"
#include "api/json/body.hpp"
#include "api/json/codec.hpp"

namespace kestro::api::json {
namespace codec_write_test {
namespace {

using namespace std::chrono;

// The first test expects Deep, whose code is 1, to come out as "deep", the entry at that index of
// kWords.
class Tier {
 public:
  enum Value : std::uint8_t { Basic, Deep };
  static constexpr std::array<std::string_view, 2> kWords{"basic", "deep"};
  // Not explicit, so Tier::Deep converts implicitly inside Row's aggregate initialisation; a
  // default-constructed Tier is Basic.
  constexpr Tier(Value v = Basic) : v_(v) {}
  constexpr std::uint8_t code() const { return v_; }

 private:
  Value v_;
};

struct Row {
  std::optional<std::string> first;  // omitted when absent, first in the table
  std::string id;
  std::optional<std::string> nullable;
  std::int32_t tokens = 0;
  std::uint64_t total = 0;
  Tier tier;
  bool active = false;
  std::vector<std::string> tags;
  std::optional<std::string> last;  // omitted when absent, last in the table
};
// The order of this table, not the struct's field order, sets the key order in the output. member
// writes an empty optional as null, while omitted_when_absent drops the key and its comma.
constexpr auto describe(Tag<Row>) {
  using T = Row;
  return open_object(omitted_when_absent("first", &T::first), member("id", &T::id),
                     member("nullable", &T::nullable), member("tokens", &T::tokens),
                     member("total", &T::total), member("tier", &T::tier),
                     member("active", &T::active), member("tags", &T::tags),
                     omitted_when_absent("last", &T::last));
}

TEST(WriteBody, DeclaredOrderNullableAndOmittedMembers) {
  // -3 checks a signed 32-bit value, and 18446744073709551615 is the largest uint64, which must be
  // written as exact digits rather than through a double.
  Row r{std::nullopt, "key_1", std::nullopt, -3, 18446744073709551615ULL, Tier::Deep, true, {},
        std::nullopt};
  // With first and last absent, the object starts at "id" and ends at "tags" with no stray comma
  // at either end; the empty vector is written as [].
  EXPECT_EQ(*to_json(r),
            R"({"id":"key_1","nullable":null,"tokens":-3,"total":18446744073709551615,"tier":"deep","active":true,"tags":[]})");
  r.first = "f";
  r.last = "l";
  r.nullable = "n";
  r.tags = {"a", "b"};
  EXPECT_EQ(*to_json(r),
            R"({"first":"f","id":"key_1","nullable":"n","tokens":-3,"total":18446744073709551615,"tier":"deep","active":true,"tags":["a","b"],"last":"l"})");
}

// Both members can be omitted, so the four combinations below check that a comma appears only
// between keys that are actually written.
struct OnlyOmittable {
  std::optional<std::int64_t> a;
  std::optional<std::int64_t> b;
};
constexpr auto describe(Tag<OnlyOmittable>) {
  return open_object(omitted_when_absent("a", &OnlyOmittable::a),
                     omitted_when_absent("b", &OnlyOmittable::b));
}

TEST(WriteBody, CommasStayRightAroundOmittedMembers) {
  EXPECT_EQ(*to_json(OnlyOmittable{}), "{}");
  EXPECT_EQ(*to_json(OnlyOmittable{std::nullopt, 2}), R"({"b":2})");
  EXPECT_EQ(*to_json(OnlyOmittable{1, std::nullopt}), R"({"a":1})");
  EXPECT_EQ(*to_json(OnlyOmittable{1, 2}), R"({"a":1,"b":2})");
}

TEST(WriteBody, StringEscapes) {
  EXPECT_EQ(*to_json(std::string("a\nb\tc\x1b" "d\x7f/é\"\\\b\f\r")),
            "\"a\\nb\\tc\\u001bd\x7f/é\\\"\\\\\\b\\f\\r\"");
}

TEST(WriteBody, NumbersShortestAndNonFiniteAsNull) {
  struct Case {
    double value;
    std::string text;
  };
  // Integral values drop the fraction (3.0 gives "3"), and exponents carry a sign and at least two
  // digits, as in 1e+21 and -2.5e-07.
  const std::vector<Case> cases = {
      {0.5, "0.5"},
      {0.1, "0.1"},
      {3.0, "3"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {0.000015, "1.5e-05"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = *to_json(c.value);
    EXPECT_EQ(text, c.text);
    // Only finite values are parsed back, because the three non-finite cases are written as null,
    // which is not a number.
    if (std::isfinite(c.value)) {
      // Whatever the notation, a JSON reader must get the same double back.
      EXPECT_EQ(boost::json::parse(text).to_number<double>(), c.value);
    }
  }
  // A 32-bit score is written as the float's own shortest text, not its double widening.
  EXPECT_EQ(*to_json(0.1f), "0.1");
  // NaN inside a float vector is written as null just as a double NaN is, and the array around it
  // stays well formed.
  EXPECT_EQ(*to_json(std::vector<float>{0.25f, -1.0f, std::numeric_limits<float>::quiet_NaN()}),
            "[0.25,-1,null]");
}

TEST(WriteBody, TimestampsUtcWithTrimmedFraction) {
  const auto base = sys_days(2026y / May / 22) + 8h + 30min;
  struct Case {
    sys_time<nanoseconds> at;
    std::string text;
  };
  // Fractions keep only significant digits: 120 ms gives ".12" and 1 ns gives nine digits. The
  // 1969 case lies 1 ms before the epoch, so its negative count must fall back into the previous
  // day to read 23:59:59.999.
  const std::vector<Case> cases = {
      {base, R"("2026-05-22T08:30:00Z")"},
      {base + 120ms, R"("2026-05-22T08:30:00.12Z")"},
      {base + 100ms, R"("2026-05-22T08:30:00.1Z")"},
      {base + 123456us, R"("2026-05-22T08:30:00.123456Z")"},
      {base + 1ns, R"("2026-05-22T08:30:00.000000001Z")"},
      {sys_days(1969y / December / 31) + 23h + 59min + 59s + 999ms,
       R"("1969-12-31T23:59:59.999Z")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(*to_json(c.at), c.text);
  }
  EXPECT_EQ(*to_json(sys_time<microseconds>(base + 5us)), R"("2026-05-22T08:30:00.000005Z")");
  // Years 9999 and 0 are the ends that still write; UnwritableTimestampAnswersPlainText500 shows
  // that year 10000 and year -1 fail.
  EXPECT_EQ(*to_json(sys_days(9999y / December / 31) + 23h + 59min + 59s),
            R"("9999-12-31T23:59:59Z")");
  EXPECT_EQ(*to_json(sys_days(0y / January / 1)), R"("0000-01-01T00:00:00Z")");
}

TEST(WriteBody, TimestampRoundTripsThroughReader) {
  const auto at = sys_days(2031y / February / 28) + 23h + 1min + 2s + 30us;
  // decode must accept the codec's own output, and the trimmed fraction ".00003" must read back as
  // exactly 30 us.
  auto back = decode<sys_time<microseconds>>(*to_json(sys_time<microseconds>(at)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, at);
}

struct Stamped {
  std::string id;
  sys_seconds at;
};
constexpr auto describe(Tag<Stamped>) {
  return open_object(member("id", &Stamped::id), member("at", &Stamped::at));
}

TEST(WriteBody, UnwritableTimestampAnswersPlainText500) {
  const Stamped bad{"x", sys_days(10000y / January / 1)};
  // Year 10000 has no four-digit form, so to_json returns its empty result.
  EXPECT_FALSE(to_json(bad));
  // The requested 200 is replaced: the status becomes 500, the body is plain text with no brace,
  // and no partial JSON is left in it.
  PlainResponse r = json_response(200, bad);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.find('{'), std::string::npos);

  PlainResponse before_year_zero = json_response(200, Stamped{"x", sys_days(-1y / December / 31)});
  EXPECT_EQ(before_year_zero.status, 500);

  PlainResponse good = json_response(201, Stamped{"x", sys_days(2026y / January / 1)});
  EXPECT_EQ(good.status, 201);
  EXPECT_EQ(good.content_type, "application/json");
  EXPECT_EQ(good.body, R"({"id":"x","at":"2026-01-01T00:00:00Z"})");
  EXPECT_TRUE(good.headers.empty());
}

// Keys are ordered bytewise: the empty key first, "B" before "a", "a" before "aa", and the
// two-byte UTF-8 "á" last. Objects nested inside objects and inside arrays are sorted too.
TEST(WriteBody, StoredJsonKeysSortedAtEveryDepth) {
  const auto stored = boost::json::parse(
      R"({"b":{"z":1,"a":[{"y":true,"x":null}]},"a":0.5,"B":"upper","á":1,"aa":-1,"":2})");
  EXPECT_EQ(*to_json(stored),
            R"({"":2,"B":"upper","a":0.5,"aa":-1,"b":{"a":[{"x":null,"y":true}],"z":1},"á":1})");
  JsonMap meta{{"b", 1}, {"a", boost::json::parse(R"({"d":1,"c":2})")}};
  EXPECT_EQ(*to_json(meta), R"({"a":{"c":2,"d":1},"b":1})");
  EXPECT_EQ(*to_json(JsonMap{}), "{}");
}

TEST(WriteBody, StoredJsonNumbers) {
  EXPECT_EQ(*to_json(boost::json::value(0.5)), "0.5");
  // Stored numbers keep their own kind: the uint64 maximum stays exact, and an integer prints with
  // no fraction.
  EXPECT_EQ(*to_json(boost::json::value(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(*to_json(boost::json::value(-9)), "-9");
}

// Envelope members come in a fixed order with data first, and an absent next_cursor is written as
// null rather than dropped.
TEST(WriteBody, ListEnvelopes) {
  EXPECT_EQ(*to_json(CursorPage<std::string>{{"a"}, "c2", true}),
            R"({"data":["a"],"next_cursor":"c2","has_more":true})");
  EXPECT_EQ(*to_json(CursorPage<std::string>{{}, std::nullopt, false}),
            R"({"data":[],"next_cursor":null,"has_more":false})");
  EXPECT_EQ(*to_json(CursorList<std::int32_t>{{1, 2}, std::nullopt}),
            R"({"data":[1,2],"next_cursor":null})");
  // Elements are written through their own describe, so an omitted member stays omitted inside the
  // array.
  EXPECT_EQ(*to_json(DataList<OnlyOmittable>{{{1, std::nullopt}}}), R"({"data":[{"a":1}]})");
  EXPECT_EQ(*to_json(ItemsPage<bool>{{true}, false}), R"({"items":[true],"has_more":false})");
}

}  // namespace
}  // namespace codec_write_test
}  // namespace kestro::api::json
