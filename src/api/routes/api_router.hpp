#pragma once

// The one router of the server: the route families merged, the /v1 group, the fixed answers for
// unmatched paths, and the request layers around everything.

#include <memory>

#include "api/app_state.hpp"
#include "api/http/handler.hpp"
#include "api/http/router.hpp"
#include "api/middleware/cors.hpp"

namespace kestro::api {

// A request passes, outermost first: CORS, assign_request_id, echo_request_id, correlation_id,
// console_session_policy, route matching (then the route's own layers and its handler).
Handler api_router(std::shared_ptr<const AppState> state, CorsSettings cors_settings);

// Every route family merged, with the fallbacks, before any request layer.
Router api_routes(std::shared_ptr<const AppState> state);

// 404 "RESOURCE_NOT_FOUND" for requests no route and no nested fallback serves.
app::Awaitable<HttpResponse> not_found_fallback(HttpRequest req);

}  // namespace kestro::api
