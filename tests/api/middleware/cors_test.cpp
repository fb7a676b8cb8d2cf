// CORS: the origin list, the permissive setting, and preflight answers that never reach the
// request-id layers.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/middleware/cors.hpp"
#include "api/routes/api_router.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"

namespace kestro::api {
namespace cors_test {
namespace {

using testing_support::Protocol;
using testing_support::TestRequest;

// parse_cors_origins splits on commas, trims blanks, and drops empty pieces and pieces with a
// control byte. It keeps the remaining order and any duplicates as given.
TEST(ParseCorsOrigins, SplitsTrimsAndDropsEmptyAndInvalidPieces) {
  // A loop with SCOPED_TRACE rather than a parameterized suite: one test runs every row and names
  // the failing row in its message.
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Empty", "", {}},
      {"OnlyCommasAndBlanks", " , ,, ", {}},
      {"TwoWithBlanksAndAnEmptyPiece", " https://a.example , ,https://b.example ",
       {"https://a.example", "https://b.example"}},
      {"DuplicatesKept", "https://a.example,https://a.example",
       {"https://a.example", "https://a.example"}},
      {"ControlBytePieceDropped", "https://a.example,bad\x01origin", {"https://a.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_cors_origins(c.text), c.expected);
  }
}

// An unset value, or a text that parses to no origins, gives the permissive setting. A star piece
// makes cors_settings return nothing even beside a valid origin. A real list is not permissive.
TEST(CorsSettings, StarIsRefusedAndEmptyIsPermissive) {
  EXPECT_FALSE(cors_settings(std::string("https://a.example, *")).has_value());
  ASSERT_TRUE(cors_settings(std::nullopt).has_value());
  EXPECT_TRUE(cors_settings(std::nullopt)->is_permissive());
  // Dereferenced without a check, which depends on a blanks-and-commas text giving a setting
  // rather than nothing.
  EXPECT_TRUE(cors_settings(std::string(" , "))->is_permissive());
  EXPECT_FALSE(cors_settings(std::string("https://a.example"))->is_permissive());
}

class CorsOverSocket : public testing::TestWithParam<Protocol> {
 protected:
  // Both servers share one AppState. listed_ allows two origins, and permissive_ uses the default
  // CorsSettings.
  static void SetUpTestSuite() {
    auto state = std::make_shared<AppState>();
    listed_ = new testing_support::TestServer(
        api_router(state, *cors_settings(std::string("https://a.example, https://b.example"))));
    permissive_ = new testing_support::TestServer(api_router(state, CorsSettings{}));
  }
  static void TearDownTestSuite() {
    delete listed_;
    delete permissive_;
  }
  // Each request uses a new connection with the protocol of the current parameter.
  testing_support::TestResponse send(testing_support::TestServer& server, TestRequest req) {
    return testing_support::connect_client(GetParam(), server.port())->send(req);
  }
  // Origin plus access-control-request-method is what makes an OPTIONS request a preflight;
  // PlainOptionsIsNotAPreflight shows OPTIONS without the method header is routed normally.
  static TestRequest preflight(std::string origin) {
    return TestRequest{"OPTIONS",
                       "/health",
                       {{"origin", std::move(origin)},
                        {"access-control-request-method", "POST"},
                        {"access-control-request-headers", "content-type"}},
                       {}};
  }
  static testing_support::TestServer* listed_;
  static testing_support::TestServer* permissive_;
};
testing_support::TestServer* CorsOverSocket::listed_ = nullptr;
testing_support::TestServer* CorsOverSocket::permissive_ = nullptr;

// A listed origin is echoed exactly. The list mode adds neither expose-headers nor
// allow-credentials.
TEST_P(CorsOverSocket, ListedOriginIsAllowed) {
  const auto res = send(*listed_, {"GET", "/health", {{"origin", "https://b.example"}}, {}});
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.header("access-control-allow-origin"), "https://b.example");
  EXPECT_EQ(res.header("access-control-expose-headers"), std::nullopt);
  EXPECT_EQ(res.header("access-control-allow-credentials"), std::nullopt);
}

// An unlisted origin is still served with 200; only the allow-origin header is withheld, so
// enforcement is left to the browser.
TEST_P(CorsOverSocket, OtherOriginGetsNoAllowOrigin) {
  const auto res = send(*listed_, {"GET", "/health", {{"origin", "https://evil.example"}}, {}});
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.header("access-control-allow-origin"), std::nullopt);
}

// The preflight gets 200 with an empty body, wildcard methods and headers, and no max-age.
TEST_P(CorsOverSocket, PreflightIsAnsweredByTheLayerAlone) {
  const auto res = send(*listed_, preflight("https://a.example"));
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.header("access-control-allow-origin"), "https://a.example");
  EXPECT_EQ(res.header("access-control-allow-methods"), "*");
  EXPECT_EQ(res.header("access-control-allow-headers"), "*");
  EXPECT_EQ(res.header("access-control-max-age"), std::nullopt);
  // The missing x-request-id shows the CORS layer answers before the request-id layers run.
  EXPECT_EQ(res.header("x-request-id"), std::nullopt);  // the request-id layers lie inside

  // An unlisted origin's preflight is still answered with 200, just without allow-origin.
  const auto other = send(*listed_, preflight("https://evil.example"));
  EXPECT_EQ(other.status, 200u);
  EXPECT_EQ(other.header("access-control-allow-origin"), std::nullopt);
}

// The 405 and the present x-request-id show this request got past the CORS layer into the
// request-id layers and the router.
TEST_P(CorsOverSocket, PlainOptionsIsNotAPreflight) {
  // Without access-control-request-method it goes to the router, which has no OPTIONS route.
  const auto res = send(*listed_, {"OPTIONS", "/health", {{"origin", "https://a.example"}}, {}});
  EXPECT_EQ(res.status, 405u);
  EXPECT_TRUE(res.header("x-request-id").has_value());
}

// Permissive mode answers "*" for allow-origin and expose-headers even on a 404, and its preflight
// allows any method.
TEST_P(CorsOverSocket, PermissiveAllowsAndExposesEverything) {
  const auto res = send(*permissive_, {"GET", "/nothing", {{"origin", "https://any.example"}}, {}});
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.header("access-control-allow-origin"), "*");
  EXPECT_EQ(res.header("access-control-expose-headers"), "*");
  const auto pre = send(*permissive_, preflight("https://any.example"));
  EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "*");
}

INSTANTIATE_TEST_SUITE_P(Both, CorsOverSocket, testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) {
                           return std::string(testing_support::protocol_name(info.param));
                         });

}  // namespace
}  // namespace cors_test
}  // namespace kestro::api
