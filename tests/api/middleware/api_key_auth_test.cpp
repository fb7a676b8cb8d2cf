// The parts of API-key authentication that need no server: reading the bearer credential,
// matching allow-lists, and the extractor for a route left outside the layer.

#include "api/middleware/api_key_auth.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/middleware/correlation_id.hpp"
#include "support/log_capture.hpp"

namespace kestro::api {
namespace api_key_auth_test {
namespace {

// One parse row: an empty `prefix` marks a row that must fail, and only then is `problem`
// compared; otherwise `prefix` and `secret` are checked and `problem` is ignored.
struct ParseCase {
  std::string name;
  std::vector<std::string> values;  // Authorization headers in order
  BearerProblem problem;            // expected when `prefix` is empty
  std::string prefix;
  std::string secret;
};

constexpr auto kMissing = BearerProblem::Missing;
constexpr auto kMalformed = BearerProblem::Malformed;
// Same value as kMissing, used only as filler in success rows, because the test never reads
// `problem` when `prefix` is non-empty.
constexpr auto kUnused = BearerProblem::Missing;

const std::vector<ParseCase> kParseCases = {
    {"Absent", {}, kMissing, "", ""},
    {"Empty", {""}, kMissing, "", ""},
    {"OtherScheme", {"Basic dXNlcjpwYXNz"}, kMissing, "", ""},
    {"SchemeAlone", {"Bearer"}, kMissing, "", ""},
    {"SchemeInCapitals", {"BEARER ak_abc.secret"}, kMissing, "", ""},
    {"SchemeThenOnlySpaces", {"Bearer     "}, kMissing, "", ""},
    {"TabAfterScheme", {"Bearer\tak_abc.secret"}, kMissing, "", ""},
    {"TokenWithoutScheme", {"ak_abc.secret"}, kMissing, "", ""},
    {"NonAsciiByte", {"Bearer ak_abc.s\xC3\xA9"}, kMissing, "", ""},
    {"ControlByte", {"Bearer ak_abc.s\x01"}, kMissing, "", ""},
    {"OnlyTheFirstHeaderCounts", {"Basic dXNlcg==", "Bearer ak_abc.secret"}, kMissing, "", ""},
    {"NoFullStop", {"Bearer ak_abcsecret"}, kMalformed, "", ""},
    {"EmptySecret", {"Bearer ak_abc."}, kMalformed, "", ""},
    {"EmptyPrefix", {"Bearer .secret"}, kMalformed, "", ""},
    {"PrefixNotAk", {"Bearer sk_abc.secret"}, kMalformed, "", ""},
    {"TwoCharacterPrefix", {"Bearer ak.secret"}, kMalformed, "", ""},
    {"PrefixCaseMatters", {"Bearer AK_abc.secret"}, kMalformed, "", ""},
    {"Plain", {"Bearer ak_abc.secret"}, kUnused, "ak_abc", "secret"},
    {"LowerCaseScheme", {"bearer ak_abc.secret"}, kUnused, "ak_abc", "secret"},
    {"PrefixExactlyAk", {"Bearer ak_.secret"}, kUnused, "ak_", "secret"},
    {"SecondFullStopStaysInSecret", {"Bearer ak_abc.sec.ret."}, kUnused, "ak_abc", "sec.ret."},
    {"BlanksAroundTokenTrimmed", {"Bearer  \t ak_abc.secret \t "}, kUnused, "ak_abc", "secret"},
};

class ParseBearerApiKey : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseBearerApiKey, ReadsTheFirstAuthorizationHeader) {
  const ParseCase& c = GetParam();
  HttpHeaders headers;
  // Headers are appended in row order, so "OnlyTheFirstHeaderCounts" really places the Basic
  // header ahead of the valid Bearer one.
  for (const auto& v : c.values) headers.append("Authorization", v);
  const auto parsed = parse_bearer_api_key(headers);
  if (c.prefix.empty()) {
    // ASSERT rather than EXPECT ends the test here, so `error()` is read only when the result
    // actually holds an error.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.problem);
  } else {
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->prefix, c.prefix);
    // The secret is compared through its `view()`, the form this test compares it in.
    EXPECT_EQ(parsed->secret.view(), c.secret);
  }
}

// The row name becomes the gtest name, so every row name must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, ParseBearerApiKey, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return info.param.name; });

// An `ip` of nullopt stands for a request whose client address is unknown.
struct AllowCase {
  std::string name;
  std::optional<std::string> ip;
  std::vector<std::string> allowlist;
  bool admitted;
};

const std::vector<AllowCase> kAllowCases = {
    {"EmptyListAdmitsAnyAddress", "192.168.1.1", {}, true},
    {"EmptyListAdmitsNoAddress", std::nullopt, {}, true},
    {"ListRefusesNoAddress", std::nullopt, {"0.0.0.0/0"}, false},
    {"OutsideTheNetwork", "192.168.1.1", {"10.0.0.0/8"}, false},
    {"FirstAddressOfTheNetwork", "10.0.0.0", {"10.0.0.0/8"}, true},
    {"LastAddressOfTheNetwork", "10.255.255.255", {"10.0.0.0/8"}, true},
    {"JustPastTheNetwork", "11.0.0.0", {"10.0.0.0/8"}, false},
    {"HostBitsOfTheEntryIgnored", "10.1.2.3", {"10.1.2.200/24"}, true},
    {"OddPrefixLength", "10.1.2.128", {"10.1.2.0/25"}, false},
    {"SingleHost", "10.1.2.3", {"10.1.2.3/32"}, true},
    {"BareAddressIsNotANetwork", "10.1.2.3", {"10.1.2.3"}, false},
    {"PrefixTooLongIsSkipped", "10.1.2.3", {"10.1.2.3/33"}, false},
    {"UnparsableEntriesAreSkipped", "10.1.2.3", {"garbage", "10.0.0.0/8/1", "10.0.0.0/8"}, true},
    {"LaterEntryMatches", "172.16.5.5", {"10.0.0.0/8", "172.16.0.0/12"}, true},
    {"IPv6Network", "2001:db8::1", {"2001:db8::/32"}, true},
    {"IPv6Outside", "2001:db9::1", {"2001:db8::/32"}, false},
    {"IPv6SingleHost", "::1", {"::1/128"}, true},
    {"IPv4NeverInIPv6Network", "10.0.0.1", {"::/0"}, false},
    {"IPv6NeverInIPv4Network", "2001:db8::1", {"0.0.0.0/0"}, false},
    {"MappedAddressMatchesIPv4Network", "::ffff:10.1.2.3", {"10.0.0.0/8"}, true},
    {"MappedAddressOutsideIPv4Network", "::ffff:192.168.1.1", {"10.0.0.0/8"}, false},
};

class IpAllowlistContains : public testing::TestWithParam<AllowCase> {};

TEST_P(IpAllowlistContains, MatchesCidrEntries) {
  const AllowCase& c = GetParam();
  std::optional<domain::IpAddress> ip;
  if (c.ip) {
    ip = domain::IpAddress::parse(*c.ip);
    // Every address text in the table must parse; a failure stops the row and prints the offending
    // text instead of testing with an empty address.
    ASSERT_TRUE(ip) << *c.ip;
  }
  EXPECT_EQ(ip_allowlist_contains(ip, c.allowlist), c.admitted);
}

INSTANTIATE_TEST_SUITE_P(All, IpAllowlistContains, testing::ValuesIn(kAllowCases),
                         [](const auto& info) { return info.param.name; });

// With no AuthenticatedApiKey in the extensions, the extractor must answer 500 with the generic
// internal error. It must log exactly one ERROR under its own target.
TEST(ExtractAuthenticatedApiKey, RouteOutsideTheLayerAnswersInternalError) {
  // The capture starts before the extractor runs, so its single log event is caught and can be
  // counted.
  testing_support::LogCapture logs;
  HttpRequest req("POST", "/v1/embeddings");
  // The correlation id is inserted so the error body can carry "req-9" as its request_id.
  req.extensions().insert(RequestCorrelationId{"req-9"});
  const auto extracted = extract_authenticated_api_key(req);
  ASSERT_FALSE(extracted.has_value());
  EXPECT_EQ(extracted.error().status, 500);
  EXPECT_EQ(
      std::get<std::string>(extracted.error().body),
      R"({"error":{"type":"internal_error","code":"INTERNAL_ERROR","message":"Error interno.","request_id":"req-9"}})");
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "ERROR");
  EXPECT_EQ(events[0].target, "auth.api_key.extractor");
  EXPECT_EQ(events[0].message, "AuthenticatedApiKey ausente: ¿ruta sin bearer_api_key_middleware?");
}

TEST(ExtractAuthenticatedApiKey, CopiesTheAttachedKey) {
  auto key = std::make_shared<const domain::ApiKey>(
      domain::ApiKey{.id = domain::ApiKeyId::new_id(),
                     .organization_id = domain::OrgId::new_id(),
                     .owner_user_id = domain::UserId::new_id(),
                     .scopes = {"chat:write"}});
  HttpRequest req("POST", "/v1/embeddings");
  // Fields go in declaration order: the three ids, then a scopes handle made from the owning key
  // and the address of its `scopes` member, then the key itself.
  req.extensions().insert(AuthenticatedApiKey{
      key->id, key->organization_id, key->owner_user_id, {key, &key->scopes}, key});
  const auto extracted = extract_authenticated_api_key(req);
  ASSERT_TRUE(extracted.has_value());
  EXPECT_EQ(extracted->key_id, key->id);
  EXPECT_EQ(extracted->organization_id, key->organization_id);
  EXPECT_EQ(extracted->owner_user_id, key->owner_user_id);
  // The scopes handle is dereferenced, so it must point at the key's own scope list.
  EXPECT_EQ(*extracted->scopes, std::vector<std::string>{"chat:write"});
  // This compares pointers: the extracted value must hold the very same key object, not an equal
  // copy.
  EXPECT_EQ(extracted->key, key);
}

}  // namespace
}  // namespace api_key_auth_test
}  // namespace kestro::api
