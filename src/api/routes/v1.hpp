#pragma once

// The public /v1 API: the API-key group (with the modalities the server does not serve) and the
// catch-all that answers every unmatched "/v1" and "/v1/..." request.

#include <memory>

#include "api/app_state.hpp"
#include "api/http/router.hpp"

namespace kestro::api {

Router v1_router(std::shared_ptr<const AppState> state);

app::Awaitable<HttpResponse> v1_not_available(HttpRequest req);
app::Awaitable<HttpResponse> image_generations_unsupported(HttpRequest req);
app::Awaitable<HttpResponse> audio_transcriptions_unsupported(HttpRequest req);
app::Awaitable<HttpResponse> audio_speech_unsupported(HttpRequest req);

}  // namespace kestro::api
