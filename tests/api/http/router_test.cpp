// The router through a real socket: parameters, literal-before-parameter, 405 with Allow, route
// layers that run only for matched routes, the matched template, nested and router-wide
// fallbacks, and raw-byte matching.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "api/http/router.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"

namespace kestro::api {
namespace router_test {
namespace {

using testing_support::Protocol;
using testing_support::TestRequest;

// Answers with the matched template and the parameters it saw, so a row can tell which route
// ran.
app::Awaitable<HttpResponse> describe(std::string label, HttpRequest req) {
  // Writes the label, then the matched template when a MatchedPath extension is present, then the
  // id parameter. The fallback rows expect only the label, so neither is present there.
  std::string body = label;
  if (const auto* matched = req.extensions().get<MatchedPath>()) {
    body += " " + matched->route_template;
  }
  if (auto id = req.path_param("id")) body += " id=" + std::string(*id);
  co_return HttpResponse::with_body(200, "text/plain", std::move(body));
}

// The label is captured by value, so the handler keeps its own copy after this call returns.
Handler labelled(std::string label) {
  return [label](HttpRequest req) { return describe(label, std::move(req)); };
}

// Awaits the wrapped handler first, then sets x-layer on whatever it answered.
app::Awaitable<HttpResponse> mark(const Handler& inner, HttpRequest req) {
  HttpResponse res = co_await inner(std::move(req));
  res.headers.set("x-layer", "ran");
  co_return res;
}

// Marks responses of the routes it wraps.
Handler mark_layer(Handler inner) {
  return [inner = std::move(inner)](HttpRequest req) { return mark(inner, std::move(req)); };
}

Handler build_router() {
  Router admin;
  admin.route("GET", "/v1/admin/users", labelled("users"));
  admin.route("GET", "/items/{id}", labelled("item"));
  admin.route("DELETE", "/items/{id}", labelled("delete"));
  admin.route("GET", "/items/special", labelled("special"));
  admin.route("GET", "/", labelled("root"));
  // Added after the admin routes. The rows show every admin route marked, while /plain, 405
  // answers and fallbacks are not.
  admin.route_layer(&mark_layer);

  Router router;
  router.merge(std::move(admin));
  router.route("GET", "/plain", labelled("plain"));
  // /v1 is registered before /v1/admin, yet /v1/admin/nope goes to admin-fallback: the longer
  // prefix wins, not the order of registration.
  router.nest_fallback("/v1", labelled("v1-fallback"));
  router.nest_fallback("/v1/admin", labelled("admin-fallback"));
  router.fallback(labelled("fallback"));
  return std::move(router).into_handler();
}

struct Case {
  std::string name;
  std::string method;
  std::string target;
  unsigned status;
  std::string body;
  // nullopt for `layer` and `allow` means that header must be absent.
  std::optional<std::string> layer;  // x-layer header
  std::optional<std::string> allow;
};

// Matching works on raw path bytes, with parameters decoded afterwards. So a%2Fb stays one segment
// and yields id=a/b, while %2F, // or a trailing slash outside a parameter match no route. HEAD
// comes with every GET in Allow.
const std::vector<Case> kCases = {
    {"LiteralRoute", "GET", "/v1/admin/users", 200, "users /v1/admin/users", "ran", {}},
    {"RootRoute", "GET", "/", 200, "root /", "ran", {}},
    {"QueryIsNotPartOfThePath", "GET", "/v1/admin/users?limit=5", 200, "users /v1/admin/users",
     "ran", {}},
    {"ParameterIsPercentDecoded", "GET", "/items/a%20b", 200, "item /items/{id} id=a b", "ran",
     {}},
    {"EncodedSlashStaysInsideTheParameter", "GET", "/items/a%2Fb", 200,
     "item /items/{id} id=a/b", "ran", {}},
    {"LiteralWinsOverParameter", "GET", "/items/special", 200, "special /items/special", "ran",
     {}},
    {"SecondMethodOfAParameterRoute", "DELETE", "/items/7", 200, "delete /items/{id} id=7", "ran",
     {}},
    {"MethodNotAllowedListsEveryMethodAndSkipsTheLayer", "PUT", "/items/7", 405, "", std::nullopt,
     "GET,HEAD,DELETE"},
    {"MethodNotAllowedOnLiteralRoute", "POST", "/items/special", 405, "", std::nullopt,
     "GET,HEAD"},
    {"RouteWithoutLayer", "GET", "/plain", 200, "plain /plain", std::nullopt, {}},
    {"ParameterNeverMatchesAnEmptySegment", "GET", "/items/", 200, "fallback", std::nullopt, {}},
    {"LongestNestedFallbackWins", "GET", "/v1/admin/nope", 200, "admin-fallback", std::nullopt,
     {}},
    {"NestedFallbackForAnyMethod", "PATCH", "/v1", 200, "v1-fallback", std::nullopt, {}},
    {"DoubleSlashFallsBack", "GET", "/v1//admin/users", 200, "v1-fallback", std::nullopt, {}},
    {"EncodedSlashFallsBack", "GET", "/v1/admin%2Fusers", 200, "v1-fallback", std::nullopt, {}},
    {"UpperCaseFallsBack", "GET", "/V1/admin/users", 200, "fallback", std::nullopt, {}},
    {"TrailingSlashFallsBack", "GET", "/v1/admin/users/", 200, "admin-fallback", std::nullopt,
     {}},
    {"PrefixWithoutSlashIsNotNested", "GET", "/v1admin", 200, "fallback", std::nullopt, {}},
};

// One server is built for the whole suite and shared by every case and protocol pair. It is held
// by pointer because the suite hooks are static.
class RouterOverSocket : public testing::TestWithParam<std::tuple<Case, Protocol>> {
 protected:
  static void SetUpTestSuite() { server_ = new testing_support::TestServer(build_router()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testing_support::TestServer* server_;
};
testing_support::TestServer* RouterOverSocket::server_ = nullptr;

TEST_P(RouterOverSocket, Routes) {
  const auto& [c, protocol] = GetParam();
  // A fresh client per row keeps one row's connection state out of the next.
  auto client = testing_support::connect_client(protocol, server_->port());
  const auto res = client->send(TestRequest{c.method, c.target, {}, {}});
  EXPECT_EQ(res.status, c.status);
  EXPECT_EQ(res.body, c.body);
  EXPECT_EQ(res.header("x-layer"), c.layer);
  EXPECT_EQ(res.header("allow"), c.allow);
}

// Runs every case under both protocols. The test name joins the case name and the protocol name.
INSTANTIATE_TEST_SUITE_P(
    All, RouterOverSocket,
    testing::Combine(testing::ValuesIn(kCases),
                     testing::Values(Protocol::Http1, Protocol::Http2)),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" +
             std::string(testing_support::protocol_name(std::get<1>(info.param)));
    });

TEST(Router, BuildingMistakesAreRefused) {
  const auto noop = labelled("x");
  {
    Router r;
    // A repeated method and path is refused when the handler is built, not when the route is
    // added.
    r.route("GET", "/a", noop).route("GET", "/a", noop);
    EXPECT_THROW(std::move(r).into_handler(), std::logic_error);
  }
  {
    Router r;
    // The same position named {id} for one method and {name} for another is also refused when the
    // handler is built.
    r.route("GET", "/a/{id}", noop).route("POST", "/a/{name}", noop);
    EXPECT_THROW(std::move(r).into_handler(), std::logic_error);
  }
  {
    Router a;
    a.fallback(noop);
    Router b;
    b.fallback(noop);
    // Each router has its own fallback, so the refusal comes at merge time.
    EXPECT_THROW(a.merge(std::move(b)), std::logic_error);
  }
}

}  // namespace
}  // namespace router_test
}  // namespace kestro::api
