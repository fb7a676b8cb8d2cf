// The pieces of the console session layer that need no server: reading the session token from
// the Authorization header, the answers of session failures, and the extractor behind a route
// that the policy let through without a session.

#include "api/middleware/console_session.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/middleware/correlation_id.hpp"
#include "support/log_capture.hpp"

namespace kestro::api {
namespace console_session_test {
namespace {

struct TokenCase {
  std::string name;
  std::vector<std::string> values;  // Authorization headers, in order
  std::optional<std::string> token;
};

// The rows expect these rules. Only "Bearer" or "bearer" is accepted, followed by a single space
// and then a token. Blanks around the token are trimmed; for example, "Bearer  \t kestro_at_abc \t
// " gives "kestro_at_abc". The token text itself is not checked, so "not-a-known-token" is handed
// on. A control byte or a non-ASCII byte, a tab after the scheme, a missing space, or a blank-only
// token gives nothing. Only the first Authorization header is read, so a Basic header ahead of a
// Bearer one gives nothing.
const std::vector<TokenCase> kTokenCases = {
    {"Bearer", {"Bearer kestro_at_abc"}, "kestro_at_abc"},
    {"LowerCaseScheme", {"bearer kestro_at_abc"}, "kestro_at_abc"},
    {"TokenIsTrimmed", {"Bearer  \t kestro_at_abc \t "}, "kestro_at_abc"},
    {"AnyTokenTextIsHandedOn", {"Bearer not-a-known-token"}, "not-a-known-token"},
    {"OnlyTheFirstHeaderCounts", {"Basic dXNlcjpwYXNz", "Bearer kestro_at_abc"}, std::nullopt},
    {"NoHeader", {}, std::nullopt},
    {"EmptyValue", {""}, std::nullopt},
    {"SchemeWithoutToken", {"Bearer "}, std::nullopt},
    {"SchemeAndBlanksOnly", {"Bearer \t  "}, std::nullopt},
    {"SchemeWithoutSpace", {"Bearerkestro_at_abc"}, std::nullopt},
    {"UpperCaseScheme", {"BEARER kestro_at_abc"}, std::nullopt},
    {"TabAfterScheme", {"Bearer\tkestro_at_abc"}, std::nullopt},
    {"OtherScheme", {"Basic dXNlcjpwYXNz"}, std::nullopt},
    {"ControlByte", {std::string("Bearer kestro\x01_at")}, std::nullopt},
    {"NonAsciiByte", {"Bearer kestro_at_\xc3\xb1"}, std::nullopt},
};

class BearerToken : public testing::TestWithParam<TokenCase> {};

TEST_P(BearerToken, ReadsTheFirstAuthorizationHeader) {
  const auto& c = GetParam();
  HttpHeaders headers;
  for (const auto& v : c.values) headers.append("Authorization", v);
  const auto token = bearer_token_from_headers(headers);
  // The token is copied into a std::string, so any string-like result compares against the
  // expected optional, and both sides are nullopt when no token is read.
  EXPECT_EQ(token ? std::optional<std::string>(*token) : std::nullopt, c.token);
}

INSTANTIATE_TEST_SUITE_P(All, BearerToken, testing::ValuesIn(kTokenCases),
                         [](const auto& info) { return info.param.name; });

// NoToken and Invalid must produce an identical 401 body, so a missing token and an unknown or
// revoked one look the same to the client. Expired has its own code, and a backend failure gives
// the generic 500.
TEST(SessionErrorToApiError, AnswersEachKind) {
  struct Row {
    SessionError error;
    std::uint16_t status;
    std::string body;
  };
  const std::vector<Row> rows = {
      {SessionError::NoToken, 401,
       R"({"error":{"type":"authentication_error","code":"SESSION_INVALID","message":"Sesión inválida o revocada.","request_id":"r1"}})"},
      {SessionError::Invalid, 401,
       R"({"error":{"type":"authentication_error","code":"SESSION_INVALID","message":"Sesión inválida o revocada.","request_id":"r1"}})"},
      {SessionError::Expired, 401,
       R"({"error":{"type":"authentication_error","code":"SESSION_EXPIRED","message":"La sesión expiró.","request_id":"r1"}})"},
      {SessionError::Backend, 500,
       R"({"error":{"type":"internal_error","code":"INTERNAL_ERROR","message":"Error interno.","request_id":"r1"}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    // "r1" is passed as the request id and must appear as the body's request_id.
    const auto res = api_error_response(session_error_to_api_error(row.error), "r1");
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(res.body, row.body);
  }
}

// The extractor returns the attached user by value; operator== requires id, organization, email
// and role all to match.
TEST(ExtractAuthenticatedUser, GivesACopyOfTheAttachedUser) {
  HttpRequest req("GET", "/v1/admin/roles");
  const AuthenticatedUser user{domain::UserId::new_id(), domain::OrgId::new_id(), "a@example.test",
                               domain::Role::Operator};
  req.extensions().insert(user);
  const auto got = extract_authenticated_user(req);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, user);
}

// On a route the policy passed without a session, no AuthenticatedUser exists. The extractor must
// then refuse with the generic 500, carry the correlation id "req-9", and log exactly one ERROR
// under "auth.extractor".
TEST(ExtractAuthenticatedUser, RefusesWithInternalErrorAndLogsWhenNoneIsAttached) {
  // Capture starts before extraction so the one expected log event is caught and counted.
  testing_support::LogCapture logs;
  HttpRequest req("POST", "/v1/auth/login");
  req.extensions().insert(RequestCorrelationId{"req-9"});
  const auto got = extract_authenticated_user(req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status, 500);
  EXPECT_EQ(
      std::get<std::string>(got.error().body),
      R"({"error":{"type":"internal_error","code":"INTERNAL_ERROR","message":"Error interno.","request_id":"req-9"}})");
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, "ERROR");
  EXPECT_EQ(events[0].target, "auth.extractor");
  EXPECT_EQ(events[0].message,
            "AuthenticatedUser ausente: ¿ruta sin política Session en console_session_policy?");
}

}  // namespace
}  // namespace console_session_test
}  // namespace kestro::api
