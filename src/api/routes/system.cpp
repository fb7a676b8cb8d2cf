#include "api/routes/system.hpp"

#include <boost/asio/awaitable.hpp>

#include "api/json/body.hpp"

namespace kestro::api {

namespace {

struct HealthResponse {
  std::string status;
};
constexpr auto describe(json::Tag<HealthResponse>) {
  return json::open_object(json::member("status", &HealthResponse::status));
}

struct BuildInfo {
  std::string commit;
  std::string built_at;
  std::string channel;
};
constexpr auto describe(json::Tag<BuildInfo>) {
  using T = BuildInfo;
  return json::open_object(json::member("commit", &T::commit),
                           json::member("built_at", &T::built_at),
                           json::member("channel", &T::channel));
}

struct VersionResponse {
  std::string version;
  BuildInfo build;
};
constexpr auto describe(json::Tag<VersionResponse>) {
  using T = VersionResponse;
  return json::open_object(json::member("version", &T::version), json::member("build", &T::build));
}

}  // namespace

app::Awaitable<HttpResponse> get_health(HttpRequest) {
  co_return HttpResponse::from_plain(json::json_response(200, HealthResponse{"alive"}));
}

app::Awaitable<HttpResponse> get_info(std::shared_ptr<const AppState> state, HttpRequest) {
  const VersionResponse body{
      state->version,
      BuildInfo{state->commit, state->built_at,
                std::string(release_channel_name(state->release_channel))}};
  co_return HttpResponse::from_plain(json::json_response(200, body));
}

Router system_router(std::shared_ptr<const AppState> state) {
  Router router;
  router.route("GET", "/health", &get_health);
  // GET /ready joins with the readiness probes.
  router.route("GET", "/info", [state](HttpRequest req) { return get_info(state, std::move(req)); });
  return router;
}

}  // namespace kestro::api
