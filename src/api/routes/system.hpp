#pragma once

// The public system routes: GET /health (alive), GET /ready (the readiness probes) and GET /info
// (build identity).

#include <memory>

#include "api/app_state.hpp"
#include "api/http/router.hpp"

namespace kestro::api {

Router system_router(std::shared_ptr<const AppState> state);

app::Awaitable<HttpResponse> get_health(HttpRequest req);
// Runs every readiness probe at once: 200 "ready", or 503 "not_ready" when a probe whose failure
// counts has failed; the checks sorted by name either way.
app::Awaitable<HttpResponse> get_ready(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> get_info(std::shared_ptr<const AppState> state, HttpRequest req);

}  // namespace kestro::api
