#pragma once

// The public system routes: GET /health (alive) and GET /info (build identity).

#include <memory>

#include "api/app_state.hpp"
#include "api/http/router.hpp"

namespace kestro::api {

Router system_router(std::shared_ptr<const AppState> state);

app::Awaitable<HttpResponse> get_health(HttpRequest req);
app::Awaitable<HttpResponse> get_info(std::shared_ptr<const AppState> state, HttpRequest req);

}  // namespace kestro::api
