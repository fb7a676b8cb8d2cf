/*
 * Serves the system endpoints. GET /health answers "alive" without touching state. GET /ready runs
 * all probes in parallel, turns tasks that ended abnormally into an "unknown" failure, sorts the
 * results by name, and answers 200 "ready" or 503 "not_ready". GET /info reports the version and
 * build data from the state. The local structs exist only to be serialized, each through its
 * describe function.
 */
#include "api/routes/system.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/json/body.hpp"
#include "api/routes/probe_tasks.hpp"
#include "application/ports/readiness_probe.hpp"

namespace kestro::api {

namespace system_local {
namespace {

struct HealthResponse {
  std::string status;
};
constexpr auto describe(json::Tag<HealthResponse>) {
  return json::open_object(json::member("status", &HealthResponse::status));
}

// One entry of the /ready check list: the probe name, its status text, the message, and how long
// the check took.
struct ReadinessCheck {
  std::string name;
  std::string status;
  std::optional<std::string> message;  // null when ok
  std::uint64_t latency_ms = 0;
};
constexpr auto describe(json::Tag<ReadinessCheck>) {
  using T = ReadinessCheck;
  return json::open_object(json::member("name", &T::name), json::member("status", &T::status),
                           json::member("message", &T::message),
                           json::member("latency_ms", &T::latency_ms));
}

struct ReadinessResponse {
  std::string status;
  std::vector<ReadinessCheck> checks;
};
constexpr auto describe(json::Tag<ReadinessResponse>) {
  using T = ReadinessResponse;
  return json::open_object(json::member("status", &T::status), json::member("checks", &T::checks));
}

// What a probe task that ended abnormally stands for: a failure that counts.
ProbeCheckResult unknown_probe_result() {
  // Latency 0 and flag false, so it counts against readiness; several of these sort together under
  // "unknown".
  return {app::ProbeOutcome::fail(0, "Probe check falló inesperadamente."), "unknown", false};
}

bool counts_against_readiness(const ProbeCheckResult& r) {
  // Only Fail counts, and only when the probe is not flagged; every other status leaves readiness
  // untouched.
  return r.outcome.status == app::ProbeStatus::Fail && !r.flag;
}

ReadinessCheck to_readiness_check(ProbeCheckResult r) {
  // The probe's message is kept for every status except Ok, where it is dropped and serialized as
  // null.
  const bool ok = r.outcome.status == app::ProbeStatus::Ok;
  return {std::move(r.name), std::string(app::probe_status_text(r.outcome.status)),
          ok ? std::nullopt : std::move(r.outcome.message), r.outcome.latency_ms};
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
}  // namespace system_local

// No state and no probes: it only shows that the process answers.
app::Awaitable<HttpResponse> get_health(HttpRequest) {
  co_return HttpResponse::from_plain(
      json::json_response(200, system_local::HealthResponse{"alive"}));
}

app::Awaitable<HttpResponse> get_ready(std::shared_ptr<const AppState> state, HttpRequest) {
  std::vector<std::optional<ProbeCheckResult>> finished =
      co_await run_probe_checks(state->readiness_probes);
  std::vector<ProbeCheckResult> results;
  results.reserve(finished.size());
  for (auto& entry : finished) {
    // Each nullopt from a task that ended abnormally becomes a failing "unknown" entry, so a
    // crashed probe is never missing from the list.
    results.push_back(entry ? std::move(*entry) : system_local::unknown_probe_result());
  }
  // Sorting makes the response order independent of which probe finished first.
  sort_by_name(results);

  // Example: probe a is Ok and probe b is flagged and Fail, so the answer is "ready" with 200 and
  // b is listed as failing. An empty probe list is also "ready".
  const bool ready = std::ranges::none_of(results, system_local::counts_against_readiness);
  system_local::ReadinessResponse body{ready ? "ready" : "not_ready", {}};
  body.checks.reserve(results.size());
  for (auto& r : results) body.checks.push_back(system_local::to_readiness_check(std::move(r)));
  co_return HttpResponse::from_plain(json::json_response(ready ? 200 : 503, body));
}

app::Awaitable<HttpResponse> get_info(std::shared_ptr<const AppState> state, HttpRequest) {
  const system_local::VersionResponse body{
      state->version,
      system_local::BuildInfo{state->commit, state->built_at,
                              std::string(release_channel_name(state->release_channel))}};
  co_return HttpResponse::from_plain(json::json_response(200, body));
}

Router system_router(std::shared_ptr<const AppState> state) {
  Router router;
  // Needs no state, so the handler is passed as a plain function.
  router.route("GET", "/health", &get_health);
  router.route("GET", "/ready",
               [state](HttpRequest req) { return get_ready(state, std::move(req)); });
  router.route("GET", "/info", [state](HttpRequest req) { return get_info(state, std::move(req)); });
  return router;
}

}  // namespace kestro::api
