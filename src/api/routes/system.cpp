#include "api/routes/system.hpp"

#include <boost/asio/awaitable.hpp>

#include "common/json_text.hpp"

namespace kestro::api {

namespace {
constexpr std::string_view kHealthBody = R"({"status":"alive"})";
}  // namespace

app::Awaitable<HttpResponse> get_health(HttpRequest) {
  co_return HttpResponse::with_body(200, kJsonContentType, std::string(kHealthBody));
}

app::Awaitable<HttpResponse> get_info(std::shared_ptr<const AppState> state, HttpRequest) {
  std::string body = R"({"version":)";
  common::append_json_string(body, state->version);
  body += R"(,"build":{"commit":)";
  common::append_json_string(body, state->commit);
  body += R"(,"built_at":)";
  common::append_json_string(body, state->built_at);
  body += R"(,"channel":)";
  common::append_json_string(body, release_channel_name(state->release_channel));
  body += "}}";
  co_return HttpResponse::with_body(200, kJsonContentType, std::move(body));
}

Router system_router(std::shared_ptr<const AppState> state) {
  Router router;
  router.route("GET", "/health", [](HttpRequest req) { return get_health(std::move(req)); });
  // GET /ready joins with the readiness probes.
  router.route("GET", "/info", [state](HttpRequest req) { return get_info(state, std::move(req)); });
  return router;
}

}  // namespace kestro::api
