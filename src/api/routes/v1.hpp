#pragma once

// The public /v1 API: the API-key group (with the modalities the server does not serve) and the
// catch-all that answers every unmatched "/v1" and "/v1/..." request.

#include <memory>

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "api/http_errors.hpp"

namespace kestro::api {

Router v1_router(std::shared_ptr<const AppState> state);

app::Awaitable<HttpResponse> v1_not_available(HttpRequest req);
// What v1_not_available answers: 500 for an operation this revision does not serve.
ApiError v1_not_available_error();
app::Awaitable<HttpResponse> image_generations_unsupported(HttpRequest req);
app::Awaitable<HttpResponse> audio_transcriptions_unsupported(HttpRequest req);
app::Awaitable<HttpResponse> audio_speech_unsupported(HttpRequest req);

}  // namespace kestro::api
