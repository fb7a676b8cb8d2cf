// The assembled router through a real socket, on HTTP/1.1 and HTTP/2: system routes, the fixed
// answers for unmatched paths, 405, and paths that must not reach a route because the router
// compares raw bytes.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes/api_router.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"

namespace kestro::api {
namespace api_router_test {
namespace {

using testing_support::Protocol;
using testing_support::TestRequest;

constexpr std::string_view kNotFoundBody =
    R"({"error":{"type":"not_found_error","code":"RESOURCE_NOT_FOUND","message":"Recurso no encontrado.","request_id":"req-1"}})";
constexpr std::string_view kMissingKeyBody =
    R"({"error":{"type":"authentication_error","code":"API_KEY_MISSING","message":"Falta credencial Bearer.","request_id":"req-1"}})";

struct Case {
  std::string name;
  TestRequest request;
  unsigned status;
  std::optional<std::string> body;  // exact, when given
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;  // nullopt: absent
};

TestRequest get(std::string target, std::string method = "GET") {
  return TestRequest{std::move(method), std::move(target), {{"x-request-id", "req-1"}}, {}};
}

TestRequest post(std::string target, std::string body) {
  return TestRequest{"POST", std::move(target), {{"x-request-id", "req-1"}}, std::move(body)};
}

const std::vector<Case> kCases = {
    {"HealthIsAlive", get("/health"), 200, R"({"status":"alive"})",
     {{"content-type", "application/json"}, {"x-request-id", "req-1"}}},
    {"InfoReportsTheBuild", get("/info"), 200,
     R"({"version":"1.0.0-rc.1","build":{"commit":"0123456789abcdef0123456789abcdef01234567","built_at":"","channel":"rc"}})",
     {{"content-type", "application/json"}}},
    {"HeadAnswersLikeGetWithoutBody", get("/health", "HEAD"), 200, "",
     {{"content-length", "18"}}},
    {"UnknownPathIsNotFound", get("/nothing-here"), 404, std::string(kNotFoundBody),
     {{"content-type", "application/json"}, {"x-request-id", "req-1"}}},
    {"OtherMethodOnKnownPathIs405", get("/health", "PUT"), 405, "",
     {{"allow", "GET,HEAD"}, {"content-type", std::nullopt}}},
    {"GetOnPostOnlyRouteIs405", get("/v1/images/generations"), 405, "", {{"allow", "POST"}}},
    // Unknown /v1 paths sit behind the API-key layer too.
    {"V1RootWithoutKeyIsUnauthenticated", get("/v1"), 401, std::string(kMissingKeyBody),
     {{"x-request-id", "req-1"}}},
    {"V1UnknownPathWithoutKeyIsUnauthenticated", get("/v1/models", "DELETE"), 401,
     std::string(kMissingKeyBody), {}},
    {"V1PrefixNeedsASlash", get("/v1x"), 404, std::string(kNotFoundBody), {}},
    // The modality routes sit behind the API-key layer: without a key nothing else is read.
    {"ImageGenerationWithoutKeyIsUnauthenticated", post("/v1/images/generations", "not json"),
     401, std::string(kMissingKeyBody), {{"x-request-id", "req-1"}}},
    {"AudioTranscriptionWithoutKeyIsUnauthenticated", post("/v1/audio/transcriptions", ""), 401,
     std::string(kMissingKeyBody), {}},
    {"AudioSpeechWithoutKeyIsUnauthenticated", post("/v1/audio/speech", "{}"), 401,
     std::string(kMissingKeyBody), {}},
    // The console session layer sits in front of every console route, matched or not.
    {"ConsoleRouteWithoutSessionIsRefused", get("/v1/admin/roles"), 401,
     R"({"error":{"type":"authentication_error","code":"SESSION_INVALID","message":"Sesión inválida o revocada.","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}}},
    {"UnknownConsolePathWithoutSessionIsRefused", get("/v1/admin/nothing", "DELETE"), 401, {},
     {}},
    // Raw-path exactness: none of these reaches the route that a normalising router would pick.
    {"TrailingSlashIsNotTheRoute", get("/health/"), 404, std::string(kNotFoundBody), {}},
    {"UpperCaseIsNotTheRoute", get("/Health"), 404, std::string(kNotFoundBody), {}},
    {"PercentEncodedLetterIsNotTheRoute", get("/%68ealth"), 404, std::string(kNotFoundBody), {}},
    {"DoubleSlashIsNotCollapsed", get("//health"), 404, std::string(kNotFoundBody), {}},
    // Raw paths inside /v1 that are not a route meet the API-key layer first; with a key they
    // answer "not available" (checked where a key can be stored).
    {"EncodedSlashInsideV1NeedsAKey", post("/v1/images%2Fgenerations", ""), 401,
     std::string(kMissingKeyBody), {}},
};

class ApiRouter : public testing::TestWithParam<std::tuple<Case, Protocol>> {
 protected:
  static void SetUpTestSuite() {
    auto state = std::make_shared<AppState>();
    state->version = "1.0.0-rc.1";
    state->commit = "0123456789abcdef0123456789abcdef01234567";
    state->built_at = "";
    state->release_channel = ReleaseChannel::Rc;
    server_ = new testing_support::TestServer(api_router(state, CorsSettings{}));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testing_support::TestServer* server_;
};
testing_support::TestServer* ApiRouter::server_ = nullptr;

TEST_P(ApiRouter, Answers) {
  const auto& [c, protocol] = GetParam();
  auto client = testing_support::connect_client(protocol, server_->port());
  const auto res = client->send(c.request);
  EXPECT_EQ(res.status, c.status);
  if (c.body) {
    EXPECT_EQ(res.body, *c.body);
  }
  for (const auto& [name, value] : c.headers) {
    EXPECT_EQ(res.header(name), value) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, ApiRouter,
    testing::Combine(testing::ValuesIn(kCases),
                     testing::Values(Protocol::Http1, Protocol::Http2)),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" +
             std::string(testing_support::protocol_name(std::get<1>(info.param)));
    });

}  // namespace
}  // namespace api_router_test
}  // namespace kestro::api
