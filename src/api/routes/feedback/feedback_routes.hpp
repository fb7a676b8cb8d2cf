#pragma once

// POST /v1/feedback: an end user's judgement of an earlier answer of the same key, kept once per
// (request id, key). 202 with no body.

#include <memory>

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "api/http_errors.hpp"
#include "application/ports/repository_error.hpp"

namespace kestro::api {

// Logs the failure (ERROR "feedback.persistence") and gives the 503 the client sees.
ApiError feedback_persistence_error(app::RepositoryError error);

app::Awaitable<HttpResponse> submit_feedback(std::shared_ptr<const AppState> state,
                                             HttpRequest req);

// The one route; the caller puts it behind the API-key layer.
Router feedback_router(std::shared_ptr<const AppState> state);

}  // namespace kestro::api
