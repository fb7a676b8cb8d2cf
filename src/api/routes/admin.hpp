#pragma once

// The console administration routes under /v1/admin. The console session policy in front of the
// router decides who reaches them; the handlers here check no session of their own.

#include <memory>

#include "api/app_state.hpp"
#include "api/http/router.hpp"

namespace kestro::api {

Router admin_router(std::shared_ptr<const AppState> state);

// Every readiness probe at once; always 200: "degraded" when a check failed, else "healthy".
app::Awaitable<HttpResponse> get_admin_health(std::shared_ptr<const AppState> state,
                                              HttpRequest req);

}  // namespace kestro::api
