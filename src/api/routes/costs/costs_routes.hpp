#pragma once

// POST /v1/cost/estimate: authenticated, body and scope checked, and always answered that no
// estimate is available (nothing is read or computed).

#include <memory>

#include "api/app_state.hpp"
#include "api/http/router.hpp"

namespace kestro::api {

app::Awaitable<HttpResponse> estimate_cost(std::shared_ptr<const AppState> state, HttpRequest req);

// The one route; the caller puts it behind the API-key layer.
Router costs_router(std::shared_ptr<const AppState> state);

}  // namespace kestro::api
