// The router matching request targets against path templates shaped like ours: literals,
// parameters, a literal beside a parameter, nested and router-wide fallbacks. The first byte
// picks the method; the rest is the target. A matched route has as many segments as its
// template, and a parameter never spans a "/".

#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api/http/router.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kestro::api;
using kestro::fuzz::check;

// Index 0 is registered for POST and all others for GET; "/v1/admin/users/me" sits beside the
// "/v1/admin/users/{id}" parameter route.
constexpr std::array<std::string_view, 6> kTemplates = {
    "/v1/chat/completions",          "/v1/admin/users/{id}",
    "/v1/admin/users/{id}/mfa/reset", "/v1/admin/users/me",
    "/v1/conversations/{id}/messages/{message_id}", "/health"};

// The body is the template text, then each found parameter value on its own line, so the check
// below can recover the template by reading up to the first newline.
kestro::app::Awaitable<HttpResponse> matched(std::size_t which, HttpRequest req) {
  std::string body(kTemplates[which]);
  for (const std::string_view name : {"id", "message_id"}) {
    if (auto value = req.path_param(name)) {
      body += '\n';
      body += *value;
    }
  }
  co_return HttpResponse::with_body(200, "text/plain", body);
}

Handler build() {
  Router r;
  for (std::size_t i = 0; i < kTemplates.size(); ++i) {
    r.route(i == 0 ? "POST" : "GET", kTemplates[i],
            [i](HttpRequest req) { return matched(i, std::move(req)); });
  }
  // Both fallbacks answer with an empty body (401 and 404), so a 200 below can only come from
  // matched.
  r.nest_fallback("/v1", [](HttpRequest) -> kestro::app::Awaitable<HttpResponse> {
    co_return HttpResponse::empty(401);
  });
  r.fallback([](HttpRequest) -> kestro::app::Awaitable<HttpResponse> {
    co_return HttpResponse::empty(404);
  });
  return std::move(r).into_handler();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Built once on the first input and reused by every later one.
  static const Handler handler = build();
  // data[0] % 5 picks the method; for example, byte 7 gives index 2, "HEAD".
  static constexpr std::array<const char*, 5> kMethods = {"GET", "POST", "HEAD", "DELETE", "get"};
  const std::string_view target = kestro::fuzz::as_text(data + 1, size - 1);
  HttpRequest req(kMethods[data[0] % kMethods.size()], target);
  // Copied before req is moved into the handler, for the segment count below.
  const std::string path = req.path();

  boost::asio::io_context ioc;
  std::optional<HttpResponse> res;
  // The completion lambda captures res by reference; that is sound because ioc.run() returns only
  // after the coroutine has finished.
  boost::asio::co_spawn(ioc, handler(std::move(req)),
                        [&](std::exception_ptr e, HttpResponse r) {
                          check(!e, "no exception escapes the router");
                          res = std::move(r);
                        });
  ioc.run();
  check(res.has_value(), "every request is answered");
  if (res->status == 200) {
    const auto* body = std::get_if<std::string>(&res->body);
    check(body != nullptr, "a matched route answers its body");
    const std::string_view route = std::string_view(*body).substr(0, body->find('\n'));
    // For example, "/v1/admin/users/42" and "/v1/admin/users/{id}" both have 4 slashes; a
    // parameter that took "42/x" would have 5.
    check(std::ranges::count(route, '/') == std::ranges::count(path, '/'),
          "a matched path has as many segments as its template");
  }
  return 0;
}
