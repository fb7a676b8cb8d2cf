// List query strings: form decoding, exact names, duplicates, numeric and boolean forms, and the
// server's plain-text 400.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "api/http/query.hpp"
#include "api/http/router.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"

namespace kestro::api {
namespace query_test {
namespace {

// Each field is optional, so a name absent from the query stays nullopt. The defaulted == lets
// EXPECT_EQ compare whole results.
struct ListQuery {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  std::optional<std::int64_t> after_sequence;
  std::optional<bool> enabled;
  friend bool operator==(const ListQuery&, const ListQuery&) = default;
};

// Binds each exact query name to a member. Names not listed are skipped, and a refusal carries an
// explanation the cases compare word for word.
std::expected<ListQuery, QueryRejection> decode(std::string_view query) {
  return decode_query<ListQuery>(query, {{"cursor", &ListQuery::cursor},
                                         {"limit", &ListQuery::limit},
                                         {"after_sequence", &ListQuery::after_sequence},
                                         {"enabled", &ListQuery::enabled}});
}

// A nullopt `expected` means the query must be refused with exactly `explanation`.
struct Case {
  std::string name;
  std::string query;
  std::optional<ListQuery> expected;  // nullopt: refused
  std::string explanation = {};       // when refused
};

// Traced: "%2B20" decodes to "+20" and is accepted as 20. A literal "+20" form-decodes to " 20"
// and is refused. 4294967295 fits a uint32, one more overflows. A repeated known name is refused,
// a repeated unknown one isn't. "Limit" doesn't match, a bare name yields "", only lowercase true
// or false are booleans, and %FF becomes the UTF-8 replacement character.
const std::vector<Case> kCases = {
    {"Empty", "", ListQuery{}},
    {"Limit", "limit=20", ListQuery{{}, 20u, {}, {}}},
    {"LimitWithPlus", "limit=%2B20", ListQuery{{}, 20u, {}, {}}},
    {"LimitLiteralPlusIsASpace", "limit=+20", std::nullopt, "limit: invalid digit found in string"},
    {"LimitMax", "limit=4294967295", ListQuery{{}, 4294967295u, {}, {}}},
    {"LimitOverflow", "limit=4294967296", std::nullopt,
     "limit: number too large to fit in target type"},
    {"LimitNegative", "limit=-1", std::nullopt, "limit: invalid digit found in string"},
    {"LimitWord", "limit=abc", std::nullopt, "limit: invalid digit found in string"},
    {"LimitFraction", "limit=1.5", std::nullopt, "limit: invalid digit found in string"},
    {"LimitEmpty", "limit=", std::nullopt, "limit: cannot parse integer from empty string"},
    {"LimitTwice", "limit=10&limit=20", std::nullopt, "duplicate field `limit`"},
    {"NameIsCaseSensitive", "Limit=10", ListQuery{}},
    {"UnknownNamesIgnored", "foo=bar&limit=3&foo=baz", ListQuery{{}, 3u, {}, {}}},
    {"EmptyTextIsEmpty", "cursor=", ListQuery{std::string(""), {}, {}, {}}},
    {"EncodedPlusInText", "cursor=a%2Bb", ListQuery{std::string("a+b"), {}, {}, {}}},
    {"LiteralPlusInTextIsASpace", "cursor=a+b", ListQuery{std::string("a b"), {}, {}, {}}},
    {"NegativeSigned", "after_sequence=-5", ListQuery{{}, {}, -5, {}}},
    {"SignedUnderflow", "after_sequence=-9223372036854775809", std::nullopt,
     "after_sequence: number too small to fit in target type"},
    {"BoolTrue", "enabled=true", ListQuery{{}, {}, {}, true}},
    {"BoolFalse", "enabled=false", ListQuery{{}, {}, {}, false}},
    {"BoolUpperCase", "enabled=TRUE", std::nullopt,
     "enabled: provided string was not `true` or `false`"},
    {"BoolDigit", "enabled=1", std::nullopt, "enabled: provided string was not `true` or `false`"},
    {"NameWithoutValueIsEmpty", "cursor", ListQuery{std::string(""), {}, {}, {}}},
    {"InvalidUtf8BecomesReplacement", "cursor=%FF", ListQuery{std::string("\xEF\xBF\xBD"), {}, {}, {}}},
};

class DecodeQuery : public testing::TestWithParam<Case> {};

TEST_P(DecodeQuery, DecodesOrRefuses) {
  const auto& c = GetParam();
  const auto got = decode(c.query);
  if (c.expected) {
    // An unexpected refusal prints its explanation, so the failure shows why decoding stopped.
    ASSERT_TRUE(got.has_value()) << got.error().explanation;
    EXPECT_EQ(*got, *c.expected);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().explanation, c.explanation);
  }
}

INSTANTIATE_TEST_SUITE_P(All, DecodeQuery, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Turns a refusal into the server's standard rejection response. Otherwise it echoes limit, with 0
// when the query had none.
app::Awaitable<HttpResponse> list(HttpRequest req) {
  auto q = decode(req.query());
  if (!q) co_return query_rejection_response(q.error());
  co_return HttpResponse::with_body(200, "text/plain",
                                    "limit=" + std::to_string(q->limit.value_or(0)));
}

// Each protocol gets one client. After the 400, the same client sends a valid request, so the
// refusal must leave the connection usable. The body is the explanation after a fixed "Failed to
// deserialize query string: " prefix.
TEST(QueryRejection, IsThePlainText400) {
  Router r;
  r.route("GET", "/list", &list);
  testing_support::TestServer server(std::move(r).into_handler());
  for (auto protocol : {testing_support::Protocol::Http1, testing_support::Protocol::Http2}) {
    SCOPED_TRACE(testing_support::protocol_name(protocol));
    auto client = testing_support::connect_client(protocol, server.port());
    const auto bad = client->send({"GET", "/list?limit=abc", {}, {}});
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(bad.body, "Failed to deserialize query string: limit: invalid digit found in string");
    EXPECT_EQ(client->send({"GET", "/list?limit=7", {}, {}}).body, "limit=7");
  }
}

}  // namespace
}  // namespace query_test
}  // namespace kestro::api
