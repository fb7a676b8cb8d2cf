/*
 * Exercises reading request bodies into structs described by describe(Tag<T>): decode<T> follows
 * that description and either fills the struct or returns an error whose detail names the fault.
 * closed_object refuses unknown members and open_object skips them, a plain member, defaulted and
 * choice each accept different inputs, and duplicate described members are refused in both kinds
 * of object. The later tests check the values read, then read_json_body, which checks the content
 * type before the size and before parsing and turns each rejection into a validation ApiError.
 * They end with the plain-text 413 from raw_body_too_large and the narrower is_json_upload test.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/json/any_value.hpp"
#include "api/json/body.hpp"
#include "api/json/codec.hpp"

namespace kestro::api::json {
namespace codec_read_test {
namespace {

using namespace std::chrono;

// A word set shaped like domain::WordEnum.
class Color {
 public:
  enum Value : std::uint8_t { Red, DarkBlue };
  // The word for each value sits at the index of its code, so Red reads as "red" and DarkBlue as
  // "dark_blue". The table's Word cases show the match must be exact: case, hyphen, padding or a
  // number are refused.
  static constexpr std::array<std::string_view, 2> kWords{"red", "dark_blue"};
  // Defaults to Red, so a Color can be built before any value is read into it.
  constexpr Color(Value v = Red) : v_(v) {}
  constexpr std::uint8_t code() const { return v_; }
  friend bool operator==(Color, Color) = default;

 private:
  Value v_;
};

struct Inner {
  std::int32_t n = 0;
  std::optional<std::string> note;
};
// An open object, so extra members such as "x" in NestedOk are skipped. n is a plain member and
// must be present, while the optional note may be absent.
constexpr auto describe(Tag<Inner>) {
  return open_object(member("n", &Inner::n), member("note", &Inner::note));
}

struct Content {
  std::variant<std::string, std::vector<boost::json::value>> form;
};
// Forms are tried in variant order, the string first and then the array of any values; a number,
// object or bool fits neither and is refused with the detail checked at 691.
constexpr auto describe(Tag<Content>) { return choice("Content", &Content::form); }

// One closed body with a member of every kind the reader knows.
struct Body {
  std::string name;                       // required
  std::optional<std::string> label;       // optional
  bool flag = false;                      // defaulted
  std::vector<std::string> tags;          // defaulted, empty
  // Clearable keeps three states: absent leaves it unchanged, null clears it and a string sets it
  // (see 658).
  Clearable<std::string> note;            // clearable
  std::optional<Color> color;             // word set
  std::optional<std::uint8_t> u8;
  std::optional<std::int32_t> i32;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<double> price;
  std::optional<sys_time<microseconds>> at;
  std::optional<Inner> inner;
  std::optional<Content> content;
  // Any JSON value is accepted, and duplicate keys inside it are allowed with the later value
  // kept.
  std::optional<boost::json::value> any;
  // Must be a JSON object. Duplicate keys are accepted there as well, with the later value
  // replacing the earlier one.
  std::optional<JsonMap> meta;
};
constexpr auto describe(Tag<Body>) {
  using T = Body;
  // closed_object refuses any member not listed here. A defaulted member may be absent, which
  // keeps the field's initializer, but not null. An optional member accepts null as empty.
  return closed_object(member("name", &T::name), member("label", &T::label),
                       defaulted("flag", &T::flag), defaulted("tags", &T::tags),
                       member("note", &T::note), member("color", &T::color),
                       member("u8", &T::u8), member("i32", &T::i32), member("u32", &T::u32),
                       member("u64", &T::u64), member("price", &T::price), member("at", &T::at),
                       member("inner", &T::inner), member("content", &T::content),
                       member("any", &T::any), member("meta", &T::meta));
}

struct OpenBody {
  std::optional<std::string> model;
};
// Only model is described. Key matching is case-sensitive, so "MODEL" counts as unknown and is
// skipped (see 708).
constexpr auto describe(Tag<OpenBody>) { return open_object(member("model", &OpenBody::model)); }

struct Case {
  std::string name;
  std::string json;
  bool ok;
};

class ReadBody : public testing::TestWithParam<Case> {};

TEST_P(ReadBody, AcceptsOrRefuses) {
  const Case& c = GetParam();
  // ok says whether decode must succeed; on failure the message shows the decoder's detail.
  auto r = decode<Body>(c.json);
  EXPECT_EQ(r.has_value(), c.ok) << (r ? std::string("decoded") : r.error().detail);
}

// Integers must be plain integer literals that fit their width: -0, 1.0, 1e2 and quoted digits are
// all refused. Timestamps need a time and an offset, and the instant they name, once moved to UTC,
// must stay within years 0000 to 9999. For example, 9999-12-31T23:59:59-00:01 is
// 10000-01-01T00:00:59 in UTC and is refused.
const std::vector<Case> kReadCases = {
    {"OnlyRequired", R"({"name":"a"})", true},
    {"RequiredMissing", R"({})", false},
    {"RequiredNull", R"({"name":null})", false},
    {"RequiredWrongType", R"({"name":1})", false},
    {"OptionalNull", R"({"name":"a","label":null})", true},
    {"DefaultedNull", R"({"name":"a","flag":null})", false},
    {"DefaultedListNull", R"({"name":"a","tags":null})", false},
    {"BoolAsString", R"({"name":"a","flag":"true"})", false},
    {"UnknownMemberInClosedBody", R"({"name":"a","temperature":1})", false},
    {"DuplicateKnownMember", R"({"name":"a","name":"a"})", false},
    {"DuplicateOptionalMember", R"({"name":"a","label":null,"label":null})", false},
    {"WordExact", R"({"name":"a","color":"dark_blue"})", true},
    {"WordCaseFolded", R"({"name":"a","color":"Red"})", false},
    {"WordHyphen", R"({"name":"a","color":"dark-blue"})", false},
    {"WordPadded", R"({"name":"a","color":" red"})", false},
    {"WordAsNumber", R"({"name":"a","color":0})", false},
    {"U8Max", R"({"name":"a","u8":255})", true},
    {"U8Over", R"({"name":"a","u8":256})", false},
    {"I32Min", R"({"name":"a","i32":-2147483648})", true},
    {"I32Under", R"({"name":"a","i32":-2147483649})", false},
    {"I32Over", R"({"name":"a","i32":3000000000})", false},
    {"U32Max", R"({"name":"a","u32":4294967295})", true},
    {"U32Over", R"({"name":"a","u32":4294967296})", false},
    {"U32Negative", R"({"name":"a","u32":-1})", false},
    {"U32NegativeZero", R"({"name":"a","u32":-0})", false},
    {"U32Fraction", R"({"name":"a","u32":1.5})", false},
    {"U32IntegralFraction", R"({"name":"a","u32":1.0})", false},
    {"U32Exponent", R"({"name":"a","u32":1e2})", false},
    {"U32AsString", R"({"name":"a","u32":"1"})", false},
    {"U64Max", R"({"name":"a","u64":18446744073709551615})", true},
    {"U64Over", R"({"name":"a","u64":18446744073709551616})", false},
    {"NumberFromInteger", R"({"name":"a","price":1})", true},
    {"NumberExponent", R"({"name":"a","price":-2.5e-3})", true},
    {"NumberTooLarge", R"({"name":"a","price":1e400})", false},
    {"NumberAsString", R"({"name":"a","price":"1"})", false},
    {"TimestampZ", R"({"name":"a","at":"2026-05-22T08:30:00Z"})", true},
    {"TimestampOffsetFraction", R"({"name":"a","at":"2026-05-22T08:30:00.123456789+02:00"})",
     true},
    {"TimestampFarFuture", R"({"name":"a","at":"9999-12-31T23:59:59Z"})", true},
    {"TimestampYear9999EndsInUtc", R"({"name":"a","at":"9999-12-31T23:59:59-00:01"})", false},
    {"TimestampYearZeroStartsInUtc", R"({"name":"a","at":"0000-01-01T00:00:00+00:01"})", false},
    {"TimestampYearZero", R"({"name":"a","at":"0000-01-01T00:00:00Z"})", true},
    {"TimestampDateOnly", R"({"name":"a","at":"2026-05-22"})", false},
    {"TimestampNoOffset", R"({"name":"a","at":"2026-05-22T08:30:00"})", false},
    {"TimestampBadDay", R"({"name":"a","at":"2026-02-30T08:30:00Z"})", false},
    {"TimestampNumber", R"({"name":"a","at":1716366600})", false},
    {"TimestampEmptyFraction", R"({"name":"a","at":"2026-05-22T08:30:00.Z"})", false},
    {"NestedOk", R"({"name":"a","inner":{"n":1,"x":[1]}})", true},
    {"NestedMissingRequired", R"({"name":"a","inner":{"note":"x"}})", false},
    {"NestedDuplicate", R"({"name":"a","inner":{"n":1,"n":1}})", false},
    {"NestedNull", R"({"name":"a","inner":null})", true},
    {"ChoiceText", R"({"name":"a","content":"hi"})", true},
    {"ChoiceParts", R"({"name":"a","content":[{"type":"text"},1]})", true},
    {"ChoiceNumber", R"({"name":"a","content":42})", false},
    {"ChoiceObject", R"({"name":"a","content":{"text":"a"}})", false},
    {"AnyAnything", R"({"name":"a","any":[1,{"b":{"c":null}}]})", true},
    {"AnyDuplicateInsideIsAccepted", R"({"name":"a","any":{"k":1,"k":2}})", true},
    {"MetaMustBeObject", R"({"name":"a","meta":[1]})", false},
    {"MetaDuplicateAccepted", R"({"name":"a","meta":{"b":1,"a":2,"b":3}})", true},
    {"TopLevelArray", R"(["a"])", false},
    {"TopLevelNull", R"(null)", false},
    {"TrailingText", R"({"name":"a"} x)", false},
    {"TwoValues", R"({"name":"a"}{})", false},
    {"TrailingWhitespace", "{\"name\":\"a\"} \n\t\r", true},
    {"LeadingWhitespace", " \n{\"name\":\"a\"}", true},
    {"Empty", "", false},
    {"OnlyWhitespace", "  ", false},
    {"Truncated", R"({"name":"a")", false},
    {"TrailingComma", R"({"name":"a",})", false},
    {"Comment", R"({"name":"a"/*x*/})", false},
    {"InvalidUtf8", "{\"name\":\"\xff\"}", false},
    {"LoneSurrogate", R"({"name":"\ud800"})", false},
    {"SingleQuotes", R"({'name':'a'})", false},
};

// Each row's name becomes the instance's test name.
INSTANTIATE_TEST_SUITE_P(Rules, ReadBody, testing::ValuesIn(kReadCases),
                         [](const auto& info) { return info.param.name; });

TEST(ReadBodyValues, AbsentDefaultedAndOptionalMembers) {
  // The JSON escape \n is read as a newline character. The null label becomes an empty optional,
  // the absent defaulted members keep their initializers and the absent clearable note stays
  // unchanged.
  auto r = decode<Body>(R"({"name":"ñ\n","label":null})");
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->name, "ñ\n");
  EXPECT_FALSE(r->label);
  EXPECT_FALSE(r->flag);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_TRUE(r->note.is_unchanged());
  EXPECT_FALSE(r->inner);
}

TEST(ReadBodyValues, ClearableHasThreeStates) {
  auto unchanged = decode<Body>(R"({"name":"a"})");
  auto cleared = decode<Body>(R"({"name":"a","note":null})");
  auto set = decode<Body>(R"({"name":"a","note":"x"})");
  ASSERT_TRUE(unchanged && cleared && set);
  EXPECT_TRUE(unchanged->note.is_unchanged());
  EXPECT_TRUE(cleared->note.is_clear());
  ASSERT_TRUE(set->note.is_set());
  EXPECT_EQ(set->note.value(), "x");
  // A number is not a string, so the clearable member refuses it even though null and a string are
  // both accepted.
  EXPECT_FALSE(decode<Body>(R"({"name":"a","note":5})"));
}

TEST(ReadBodyValues, NumbersIntegersAndTimestamps) {
  auto r = decode<Body>(
      R"({"name":"a","u64":18446744073709551615,"i32":-7,"price":0.1,"at":"2026-05-22T10:30:00.5+02:00"})");
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(*r->u64, 18446744073709551615ULL);
  EXPECT_EQ(*r->i32, -7);
  // Compared exactly: the reader must produce the same double as the literal 0.1.
  EXPECT_EQ(*r->price, 0.1);
  // The offset is taken off to give UTC: 10:30:00.5+02:00 becomes 08:30:00.5, and the .5 becomes
  // 500ms.
  EXPECT_EQ(*r->at, sys_days(2026y / May / 22) + 8h + 30min + 500ms);
}

TEST(ReadBodyValues, ChoiceTakesFirstFittingForm) {
  auto text = decode<Body>(R"({"name":"a","content":"hi"})");
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<std::string>(text->content->form), "hi");
  auto parts = decode<Body>(R"({"name":"a","content":[{"type":"text","text":"hi"}]})");
  ASSERT_TRUE(parts);
  // Index 1 is the array-of-values form, chosen because an array is not a string.
  const auto& list = std::get<1>(parts->content->form);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("text").as_string(), "hi");
  auto none = decode<Body>(R"({"name":"a","content":true})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail, "data did not match any variant of untagged enum Content");
}

TEST(ReadBodyValues, FreeFormObjectKeepsLaterDuplicate) {
  auto r = decode<Body>(R"({"name":"a","meta":{"b":1,"a":2,"b":3},"any":{"k":1,"k":2}})");
  ASSERT_TRUE(r);
  // The later "b":3 replaces "b":1 and "a" stays, which leaves two entries.
  ASSERT_EQ(r->meta->size(), 2u);
  EXPECT_EQ(r->meta->at("a"), boost::json::value(2));
  EXPECT_EQ(r->meta->at("b"), boost::json::value(3));
  EXPECT_EQ(r->any->at("k"), boost::json::value(2));
}

TEST(ReadBodyValues, OpenBodySkipsUnknownMembersEvenRepeated) {
  // The unknown "x" is skipped twice whatever its shape, and the unknown "y":null is skipped as
  // well.
  auto r = decode<OpenBody>(R"({"x":1,"x":{"deep":[1,2]},"model":"m","y":null})");
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->model, "m");
  // Even an open object refuses a repeated described member.
  EXPECT_FALSE(decode<OpenBody>(R"({"model":"m","model":"m"})"));
  EXPECT_FALSE(decode<OpenBody>(R"({"MODEL":"m"})")->model);
}

// Two hundred nested arrays are refused and one hundred accepted, so the nesting limit lies
// between the two counts, with the outer object adding one level.
TEST(ReadBodyValues, DepthLimit) {
  std::string deep = R"({"name":"a","any":)";
  std::string shallow = deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "}";
  for (int i = 0; i < 100; ++i) shallow += "[";
  for (int i = 0; i < 100; ++i) shallow += "]";
  shallow += "}";
  EXPECT_FALSE(decode<Body>(deep));
  EXPECT_TRUE(decode<Body>(shallow));
}

TEST(ReadBodyValues, RejectionDetailNamesTheMember) {
  // Each detail names the member between backticks.
  EXPECT_EQ(decode<Body>(R"({"name":"a","name":"b"})").error().detail, "duplicate field `name`");
  EXPECT_EQ(decode<Body>(R"({})").error().detail, "missing field `name`");
  EXPECT_EQ(decode<Body>(R"({"name":"a","zz":1})").error().detail, "unknown field `zz`");
}

// The two checks before parsing and the rejection answers.
struct RequestCase {
  std::string name;
  std::optional<std::string> content_type;
  std::string body;
  std::optional<std::string> code;  // nullopt: accepted
  std::uint16_t status = 0;
  std::string message;
  // When set, the body is a JSON object padded to this many bytes, built by the case itself: a
  // table value is copied at every start of the test program.
  std::size_t padded_size = 0;
};

const std::string kInvalid = "Body JSON inválido o no coincide con el esquema.";
const std::string kNotJson = "Content-Type debe ser application/json.";
const std::string kTooLarge = "Payload excede el límite permitido.";

// Builds {"model":"xx…"} with exactly n bytes: the 10-byte prefix, then n-12 x's, then the 2-byte
// close. For n=20 that is 10+8+2. n must be at least 12, or the subtraction wraps.
std::string body_of_size(std::size_t n) {
  std::string b = R"({"model":")";
  b.append(n - b.size() - 2, 'x');
  b += "\"}";
  return b;
}

// The media type is matched case-insensitively and may carry parameters. It may end in +json only
// when a subtype name comes before the suffix. ContentTypeBeforeBody and ContentTypeBeforeSize get
// the content-type message although their bodies are malformed or oversized, which shows the type
// is checked first.
const std::vector<RequestCase> kRequestCases = {
    {"Json", "application/json", R"({"model":"m"})", std::nullopt, 0, ""},
    {"JsonCharset", "application/json; charset=utf-8", "{}", std::nullopt, 0, ""},
    {"JsonCapitals", "Application/JSON", "{}", std::nullopt, 0, ""},
    {"JsonSuffix", "application/vnd.kestro+json", "{}", std::nullopt, 0, ""},
    {"JsonSuffixWithParams", "application/merge-patch+json;charset=utf-8", "{}", std::nullopt, 0, ""},
    {"NoContentType", std::nullopt, "{}", "INVALID_JSON", 400, kNotJson},
    {"TextPlain", "text/plain", "{}", "INVALID_JSON", 400, kNotJson},
    {"TextJson", "text/json", "{}", "INVALID_JSON", 400, kNotJson},
    {"BareSuffix", "application/+json", "{}", "INVALID_JSON", 400, kNotJson},
    {"JsonSeq", "application/json-seq", "{}", "INVALID_JSON", 400, kNotJson},
    {"ContentTypeBeforeBody", "text/plain", "{", "INVALID_JSON", 400, kNotJson},
    {"ContentTypeBeforeSize", "text/plain", "", "INVALID_JSON", 400, kNotJson, kBodyLimit + 1},
    {"Malformed", "application/json", "{", "INVALID_JSON", 400, kInvalid},
    {"WrongShape", "application/json", R"({"model":1})", "INVALID_JSON", 400, kInvalid},
    {"ExactlyTheLimit", "application/json", "", std::nullopt, 0, "", kBodyLimit},
    {"OneOverTheLimit", "application/json", "", "PAYLOAD_TOO_LARGE", 413, kTooLarge,
     kBodyLimit + 1},
};

class ReadJsonBody : public testing::TestWithParam<RequestCase> {};

TEST_P(ReadJsonBody, AnswersLikeEveryJsonRoute) {
  const RequestCase& c = GetParam();
  std::optional<std::string_view> ct;
  if (c.content_type) ct = *c.content_type;
  // Padded bodies are built here, per run, rather than stored in the table.
  const std::string body = c.padded_size == 0 ? c.body : body_of_size(c.padded_size);
  auto r = read_json_body<OpenBody>(ct, body);
  if (!c.code) {
    EXPECT_TRUE(r.has_value());
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, *c.code);
  EXPECT_EQ(r.error().status, c.status);
  EXPECT_EQ(r.error().message, c.message);
  // Every rejection is a validation error without a param, whatever its status.
  EXPECT_EQ(r.error().error_type, ApiErrorType::Validation);
  EXPECT_FALSE(r.error().param);
}

INSTANTIATE_TEST_SUITE_P(Checks, ReadJsonBody, testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return info.param.name; });

// No answer comes back at the limit. One byte over gives a plain-text 413 with the server's own
// wording instead of the JSON error body.
TEST(RawBody, OversizeIsTheServersPlainText413) {
  EXPECT_FALSE(raw_body_too_large(std::string(kBodyLimit, 'x')));
  auto r = raw_body_too_large(std::string(kBodyLimit + 1, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
}

// Narrower than read_json_body: only application/json in any case is accepted, with surrounding
// spaces and parameters allowed. A +json suffix type or an empty value is refused.
TEST(UploadForm, JsonOnlyForApplicationJsonInAnyCase) {
  EXPECT_TRUE(is_json_upload("application/json"));
  EXPECT_TRUE(is_json_upload("APPLICATION/JSON; charset=utf-8"));
  EXPECT_TRUE(is_json_upload("  application/json ;x=y"));
  EXPECT_FALSE(is_json_upload("application/vnd.x+json"));
  EXPECT_FALSE(is_json_upload("text/plain"));
  EXPECT_FALSE(is_json_upload(""));
}

}  // namespace
}  // namespace codec_read_test
}  // namespace kestro::api::json
