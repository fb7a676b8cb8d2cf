// The request id: which client values are adopted, the generated form, and what answers carry.

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/middleware/correlation_id.hpp"
#include "api/routes/api_router.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"

namespace kestro::api {
namespace correlation_id_test {
namespace {

using testing_support::Protocol;
using testing_support::TestRequest;

// The pattern wants lower-case hex in 8-4-4-4-12 groups, a third group that starts with 7 and a
// fourth that starts with 8, 9, a or b. An upper-case id fails regex_match, so every test that
// uses it also checks case.
const std::regex kUuidV7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// One validation row. The name becomes the test name suffix. An empty values vector sends no
// header, and an empty expected means the value is refused.
struct ValidateCase {
  std::string name;
  std::vector<std::string> values;  // x-request-id headers in order; none when empty
  std::optional<std::string> expected;
};

// Rows that pin the rule. Outer spaces and tabs are trimmed. What is left must be 1 to 128 bytes
// of letters, digits or the symbols in EveryAcceptedSymbol. Only the first header is read: a bad
// first value is not rescued by a good second one. For example, 128 'a' pass and 129 fail.
const std::vector<ValidateCase> kValidateCases = {
    {"Absent", {}, std::nullopt},
    {"LettersDigitsHyphens", {"abc-123-XYZ"}, "abc-123-XYZ"},
    {"EveryAcceptedSymbol", {"a+b-c.d/e:f=g@h_i"}, "a+b-c.d/e:f=g@h_i"},
    {"SurroundingBlanksAreTrimmed", {" \tabc \t"}, "abc"},
    {"Exactly128", {std::string(128, 'a')}, std::string(128, 'a')},
    {"Over128", {std::string(129, 'a')}, std::nullopt},
    {"HashRejected", {"abc#1"}, std::nullopt},
    {"PercentRejected", {"abc%20"}, std::nullopt},
    {"CommaRejected", {"a,b"}, std::nullopt},
    {"InnerSpaceRejected", {"a b"}, std::nullopt},
    {"NonAsciiRejected", {"caf\xC3\xA9"}, std::nullopt},
    {"ControlByteRejected", {"ab\x01"}, std::nullopt},
    {"Empty", {""}, std::nullopt},
    {"OnlySpaces", {"   "}, std::nullopt},
    {"OnlyTheFirstHeaderCounts", {"first", "second"}, "first"},
    {"FirstBadSecondGood", {"bad value", "good"}, std::nullopt},
};

// An empty fixture, needed only because TEST_P and INSTANTIATE_TEST_SUITE_P take a TestWithParam
// type.
class ValidateRequestId : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateRequestId, AcceptsOnlyTheAllowedForm) {
  const auto& c = GetParam();
  HttpHeaders headers;
  // append rather than set keeps repeated headers as separate values in order, which the
  // two-header rows rely on.
  for (const auto& v : c.values) headers.append("X-Request-Id", v);
  // Compares optionals, so a refused value must give nullopt, not an empty string.
  EXPECT_EQ(validate_request_id(headers), c.expected);
}

// gtest accepts only alphanumeric and underscore test names, so a new row name with a space or
// hyphen breaks the whole instantiation.
INSTANTIATE_TEST_SUITE_P(All, ValidateRequestId, testing::ValuesIn(kValidateCases),
                         [](const auto& info) { return info.param.name; });

// A thousand ids in a row are very likely made within a few milliseconds. Strictly increasing
// strings therefore means the generator keeps order even between ids that share a timestamp.
TEST(NewRequestId, IsALowerCaseUuidV7InIncreasingOrder) {
  std::string previous = new_request_id();
  for (int i = 0; i < 1000; ++i) {
    const std::string next = new_request_id();
    // ASSERT stops at the first bad id instead of reporting up to a thousand, and the streamed id
    // shows which one failed.
    ASSERT_TRUE(std::regex_match(next, kUuidV7)) << next;
    // std::string comparison is bytewise, and with fixed layout and lower-case hex that matches
    // the order of the ids' bytes.
    ASSERT_LT(previous, next);
    previous = next;
  }
}

// Through the assembled router: the success path (GET /health) and an error (404).
class CorrelationIdOverSocket : public testing::TestWithParam<Protocol> {
 protected:
  // A single server serves every test of the suite for both protocol parameters. It uses a fresh
  // AppState and the default CorsSettings, which the CORS tests treat as permissive.
  static void SetUpTestSuite() {
    server_ = new testing_support::TestServer(
        api_router(std::make_shared<AppState>(), CorsSettings{}));
  }
  // Nulling the pointer keeps a later test from reaching a deleted server.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Opens a new connection per request with the protocol of the current parameter and sends a GET
  // with no body.
  testing_support::TestResponse send(std::string target,
                                     std::vector<std::pair<std::string, std::string>> headers) {
    auto client = testing_support::connect_client(GetParam(), server_->port());
    return client->send(TestRequest{"GET", std::move(target), std::move(headers), {}});
  }
  // Takes the text between the request_id key and the next double quote. That holds for generated
  // ids and for values from the accepted set, none of which contain a quote.
  static std::string body_request_id(const std::string& body) {
    const std::string key = R"("request_id":")";
    const auto start = body.find(key) + key.size();
    return body.substr(start, body.find('"', start) - start);
  }
  // Shared by all tests of the suite, so tests must not depend on request order or server state.
  static testing_support::TestServer* server_;
};
testing_support::TestServer* CorrelationIdOverSocket::server_ = nullptr;

// Without a client value an id is generated on both a success and an error. On the error the
// header and the body carry the same id.
TEST_P(CorrelationIdOverSocket, GeneratedWhenAbsentAndEchoed) {
  const auto ok = send("/health", {});
  ASSERT_TRUE(ok.header("x-request-id"));
  EXPECT_TRUE(std::regex_match(*ok.header("x-request-id"), kUuidV7));

  // No route matches /nothing, so this gives a 404 error answer whose body includes request_id.
  const auto error = send("/nothing", {});
  ASSERT_TRUE(error.header("x-request-id"));
  EXPECT_TRUE(std::regex_match(*error.header("x-request-id"), kUuidV7));
  EXPECT_EQ(body_request_id(error.body), *error.header("x-request-id"));
}

// An acceptable client value is used as is in the header of both answers and in the error body.
TEST_P(CorrelationIdOverSocket, AcceptableClientValueIsAdopted) {
  const auto ok = send("/health", {{"x-request-id", "client-id-1"}});
  EXPECT_EQ(ok.header("x-request-id"), "client-id-1");
  const auto error = send("/nothing", {{"x-request-id", "client-id-2"}});
  EXPECT_EQ(error.header("x-request-id"), "client-id-2");
  EXPECT_EQ(body_request_id(error.body), "client-id-2");
}

// A refused value is sent back unchanged on a success. On an error, the body and the header both
// carry a generated id instead.
TEST_P(CorrelationIdOverSocket, UnacceptableValueIsEchoedOnSuccessButReplacedAsTheRequestId) {
  const auto ok = send("/health", {{"x-request-id", "has#hash"}});
  EXPECT_EQ(ok.header("x-request-id"), "has#hash");
  // An error answer carries the request id, which is a generated one.
  const auto error = send("/nothing", {{"x-request-id", "has#hash"}});
  EXPECT_TRUE(std::regex_match(body_request_id(error.body), kUuidV7)) << error.body;
  // The header equals the body id, so the error answer's header no longer carries the client's
  // value.
  EXPECT_EQ(error.header("x-request-id"), body_request_id(error.body));
}

TEST_P(CorrelationIdOverSocket, TrimmedValueIsTheRequestId) {
  // HTTP/2 refuses a field value with outer blanks before any layer runs.
  if (GetParam() == Protocol::Http2) GTEST_SKIP();
  // The value has two spaces on each side; the body must show it trimmed.
  const auto error = send("/nothing", {{"x-request-id", "  spaced  "}});
  EXPECT_EQ(body_request_id(error.body), "spaced");
}

TEST_P(CorrelationIdOverSocket, OnlyTheFirstOfTwoHeadersCounts) {
  // Two pairs with one name go out as two separate header fields, and the first one decides both
  // the body id and the header.
  const auto error = send("/nothing", {{"x-request-id", "one"}, {"x-request-id", "two"}});
  EXPECT_EQ(body_request_id(error.body), "one");
  EXPECT_EQ(error.header("x-request-id"), "one");
}

INSTANTIATE_TEST_SUITE_P(Both, CorrelationIdOverSocket,
                         testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) {
                           // The name generator must return std::string; protocol_name supplies
                           // the Http1 or Http2 suffix.
                           return std::string(testing_support::protocol_name(info.param));
                         });

}  // namespace
}  // namespace correlation_id_test
}  // namespace kestro::api
