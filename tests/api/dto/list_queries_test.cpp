/*
 * Exercises decode_query, which parses a URL query string into a route's query struct, and
 * query_of, which cuts the query from a path. Decoding percent- and form-decodes both names and
 * values, ignores unknown names, and rejects duplicates and malformed or out-of-range numbers. A
 * failure comes back as a 400 plain-text error whose body is a fixed prefix plus a parse message.
 * Text parameters are kept as decoded, with no check of their meaning.
 */
#include "api/dto/list_queries.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro::api {
namespace list_queries_test {
namespace {

// Exactly one outcome applies per case: an accepted case may still have no limit, for example when
// the name is absent.
struct LimitCase {
  std::string name;
  std::string query;
  std::optional<std::uint32_t> limit;  // when accepted
  std::optional<std::string> why;      // nullopt: accepted
};

TEST(DecodeQuery, UnsignedLimit) {
  const std::vector<LimitCase> cases = {
      {"Plain", "limit=20", 20u, std::nullopt},
      // A literal "+" is a space in a query string, so the sign has to be written %2B.
      {"LiteralPlusIsASpace", "limit=+20", std::nullopt, "invalid digit found in string"},
      {"EncodedPlusSign", "limit=%2B20", 20u, std::nullopt},
      {"Max", "limit=4294967295", 4294967295u, std::nullopt},
      {"Absent", "", std::nullopt, std::nullopt},
      {"NameIsCaseSensitive", "Limit=10", std::nullopt, std::nullopt},
      {"UnknownIgnored", "foo=bar&limit=3&x", 3u, std::nullopt},
      {"EmptyPairsSkipped", "&&limit=3&", 3u, std::nullopt},
      {"Negative", "limit=-1", std::nullopt, "invalid digit found in string"},
      {"Word", "limit=abc", std::nullopt, "invalid digit found in string"},
      {"Fraction", "limit=1.5", std::nullopt, "invalid digit found in string"},
      {"Overflow", "limit=4294967296", std::nullopt, "number too large to fit in target type"},
      {"HugeOverflow", "limit=99999999999999999999999", std::nullopt,
       "number too large to fit in target type"},
      {"Empty", "limit=", std::nullopt, "cannot parse integer from empty string"},
      {"NoEquals", "limit", std::nullopt, "cannot parse integer from empty string"},
      {"OnlySign", "limit=%2B", std::nullopt, "cannot parse integer from empty string"},
      {"Twice", "limit=10&limit=20", std::nullopt, "duplicate field `limit`"},
      {"TwiceEvenEqual", "limit=10&limit=10", std::nullopt, "duplicate field `limit`"},
  };
  // Accepted cases compare the optional limit itself, so an absent or differently cased name must
  // give nullopt rather than an error. Rejected cases must match status, content type, body and
  // header count exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_query<CursorQuery>(c.query);
    if (!c.why) {
      // Prints the error body when an accepted case is unexpectedly rejected.
      ASSERT_TRUE(r) << r.error().body;
      EXPECT_EQ(r->limit, c.limit);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().content_type, "text/plain; charset=utf-8");
    // The body is always this prefix followed by the specific reason.
    EXPECT_EQ(r.error().body, "Failed to deserialize query string: " + *c.why);
    EXPECT_TRUE(r.error().headers.empty());
  }
}

TEST(DecodeQuery, TextsAreFormDecodedAndUnjudged) {
  auto plus = decode_query<CursorQuery>("cursor=a%2Bb");
  EXPECT_EQ(plus->cursor, "a+b");
  auto space = decode_query<CursorQuery>("cursor=a+b");
  EXPECT_EQ(space->cursor, "a b");
  // A valid percent sequence is decoded. The malformed "%zz" and the truncated "%4" are kept
  // literally instead of failing.
  auto accent = decode_query<CursorQuery>("cursor=%C3%B1%zz%4");
  EXPECT_EQ(accent->cursor, "ñ%zz%4");
  auto empty = decode_query<CursorQuery>("cursor=");
  EXPECT_EQ(empty->cursor, "");
  // Names are percent-decoded before matching, so an encoded letter still selects the cursor
  // field.
  auto encoded_name = decode_query<CursorQuery>("curs%6Fr=x");
  EXPECT_EQ(encoded_name->cursor, "x");
  auto report = decode_query<ReportQuery>("from=yesterday&to=2026-01-01T00:00:00Z&group_by=MODEL");
  EXPECT_EQ(report->from, "yesterday");
  EXPECT_EQ(report->to, "2026-01-01T00:00:00Z");
  EXPECT_EQ(report->group_by, "MODEL");
  // Decoded bytes must form valid UTF-8. A lone 0xFF byte is rejected with 400.
  auto bad_utf8 = decode_query<CursorQuery>("cursor=%FF");
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().status, 400);
  // PostgreSQL text cannot hold U+0000: a known text parameter with one fails, an unknown
  // parameter with one is still ignored.
  for (const char* q : {"cursor=%00", "cursor=a%00b", "limit=1&cursor=%00"}) {
    SCOPED_TRACE(q);
    auto nul = decode_query<CursorQuery>(q);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().status, 400);
    EXPECT_EQ(nul.error().body,
              "Failed to deserialize query string: invalid character U+0000 in text");
  }
  // The NUL check applies only to names the struct reads. An unknown name carrying one is skipped
  // like any other unknown name.
  auto ignored = decode_query<CursorQuery>("other=%00&cursor=x");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->cursor, "x");
}

// Signed fields accept a leading "-" or an encoded "+". The bounds are exact: INT64_MIN parses,
// one below it fails as too small, one above INT64_MAX fails, and a lone sign fails.
TEST(DecodeQuery, SignedAndBooleanParameters) {
  EXPECT_EQ(decode_query<ConversationReadQuery>("after_sequence=-5")->after_sequence, -5);
  EXPECT_EQ(decode_query<ConversationReadQuery>("after_sequence=%2B5")->after_sequence, 5);
  EXPECT_EQ(decode_query<ConversationReadQuery>("after_sequence=-9223372036854775808")
                ->after_sequence,
            INT64_MIN);
  EXPECT_EQ(
      decode_query<ConversationReadQuery>("after_sequence=-9223372036854775809").error().body,
      "Failed to deserialize query string: number too small to fit in target type");
  EXPECT_FALSE(decode_query<ConversationReadQuery>("after_sequence=9223372036854775808"));
  EXPECT_FALSE(decode_query<ConversationReadQuery>("after_sequence=-"));

  // Booleans accept only lowercase true and false. Other case, digits and empty values all fail
  // with one message.
  EXPECT_EQ(decode_query<SecurityRuleListQuery>("enabled=true")->enabled, true);
  EXPECT_EQ(decode_query<SecurityRuleListQuery>("enabled=false&family=pii")->enabled, false);
  for (const char* q : {"enabled=TRUE", "enabled=1", "enabled="}) {
    SCOPED_TRACE(q);
    auto r = decode_query<SecurityRuleListQuery>(q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().body,
              "Failed to deserialize query string: provided string was not `true` or `false`");
  }
}

// Each route's query type maps its own parameter names. Extra names alongside the known ones must
// not break decoding.
TEST(DecodeQuery, EveryRouteTableReadsItsNames) {
  auto events = decode_query<SecurityEventListQuery>(
      "limit=5&cursor=c&from=f&to=t&severity=high&event_kind=pii_detected");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->limit, 5u);
  EXPECT_EQ(events->cursor, "c");
  EXPECT_EQ(events->severity, "high");
  EXPECT_EQ(events->event_kind, "pii_detected");
  auto models = decode_query<ModelListQuery>("status=active&tier=deep&cursor=ignored");
  EXPECT_EQ(models->status, "active");
  EXPECT_EQ(models->tier, "deep");
  auto creds = decode_query<CredentialListQuery>("provider_id=prov_1");
  EXPECT_EQ(creds->provider_id, "prov_1");
  auto proposals = decode_query<ProposalListQuery>("after_id=p&status=pending&limit=1");
  EXPECT_EQ(proposals->after_id, "p");
  auto oracle = decode_query<OracleEventListQuery>("kind=added");
  EXPECT_EQ(oracle->kind, "added");
  EXPECT_EQ(decode_query<FeedbackListQuery>("after_id=f")->after_id, "f");
  EXPECT_EQ(decode_query<LogListQuery>("from=a")->from, "a");
  EXPECT_EQ(decode_query<LimitQuery>("limit=2")->limit, 2u);
  // "+" in a value becomes a space, so the title decodes with a space.
  EXPECT_EQ(decode_query<DocumentUploadQuery>("title=Informe+anual")->title, "Informe anual");
}

// Splits at the first "?" only, so later ones stay in the query. No "?" and a trailing "?" both
// give an empty query.
TEST(QueryOf, TakesWhatFollowsTheFirstQuestionMark) {
  EXPECT_EQ(query_of("/v1/admin/users?limit=1?x"), "limit=1?x");
  EXPECT_EQ(query_of("/v1/admin/users"), "");
  EXPECT_EQ(query_of("/v1/admin/users?"), "");
}

}  // namespace
}  // namespace list_queries_test
}  // namespace kestro::api
