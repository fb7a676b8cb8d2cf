/*
 * Builds the public /v1 router from an API-key group and a catch-all fallback under "/v1". The
 * group holds three fixed 422 answers for modalities the server does not serve, merged with the
 * conversations, chat, costs, feedback and embeddings routers, and gets the bearer-key middleware
 * as a route layer. The fallback answers 500 and is wrapped in the same middleware. Each handler
 * here builds its error from the route alone and sends it with the request's correlation id.
 */
#include "api/routes/v1.hpp"

#include <boost/asio/awaitable.hpp>

#include "api/middleware/api_key_auth.hpp"
#include "api/middleware/correlation_id.hpp"
#include "api/routes/conversations/conversation_routes.hpp"
#include "api/routes/chat/chat_routes.hpp"
#include "api/routes/costs/costs_routes.hpp"
#include "api/routes/feedback/feedback_routes.hpp"
#include "api/routes/embeddings/embeddings_routes.hpp"

namespace kestro::api {

namespace v1_local {
namespace {

constexpr std::string_view kUnsupportedModality = "UNSUPPORTED_MODALITY";
constexpr std::string_view kMsgV1NotAvailable =
    "Operación no disponible en esta revisión del servidor.";
constexpr std::string_view kMsgImageGeneration =
    "Image generation no está soportado en esta versión. Use el endpoint de chat con modelos "
    "multimodales.";
constexpr std::string_view kMsgAudioTranscription =
    "Audio transcription no está soportado en esta versión.";
constexpr std::string_view kMsgAudioSpeech = "Text-to-speech no está soportado en esta versión.";

// Status 422 with the Validation type and the UNSUPPORTED_MODALITY code; the two trailing optional
// fields stay empty.
ApiError unsupported_modality(std::string_view message) {
  return ApiError{422, ApiErrorType::Validation, kUnsupportedModality, std::string(message),
                  std::nullopt, std::nullopt};
}

// The body is never read: the answer depends on the route alone.
HttpResponse answer(const HttpRequest& req, ApiError error) {
  // When the request carries no correlation id, the error is not sent; the response reports the
  // missing "RequestCorrelationId" extension instead.
  const auto* id = find_correlation_id(req);
  if (!id) return missing_extension_response("RequestCorrelationId");
  return respond_error(std::move(error), *id);
}

}  // namespace
}  // namespace v1_local

// The catch-all answers 500 with the shared internal-error code rather than a not-found status.
ApiError v1_not_available_error() {
  return ApiError{500,
                  ApiErrorType::Internal,
                  codes::kInternalError,
                  std::string(v1_local::kMsgV1NotAvailable),
                  std::nullopt,
                  std::nullopt};
}

app::Awaitable<HttpResponse> v1_not_available(HttpRequest req) {
  co_return v1_local::answer(req, v1_not_available_error());
}

app::Awaitable<HttpResponse> image_generations_unsupported(HttpRequest req) {
  co_return v1_local::answer(req, v1_local::unsupported_modality(v1_local::kMsgImageGeneration));
}

app::Awaitable<HttpResponse> audio_transcriptions_unsupported(HttpRequest req) {
  co_return v1_local::answer(req, v1_local::unsupported_modality(v1_local::kMsgAudioTranscription));
}

app::Awaitable<HttpResponse> audio_speech_unsupported(HttpRequest req) {
  co_return v1_local::answer(req, v1_local::unsupported_modality(v1_local::kMsgAudioSpeech));
}

Router v1_router(std::shared_ptr<const AppState> state) {
  Router api_key_group;
  // These three routes only refuse. Being in the group, they sit behind the same key layer as the
  // merged routers.
  api_key_group.route("POST", "/v1/images/generations", &image_generations_unsupported);
  api_key_group.route("POST", "/v1/audio/transcriptions", &audio_transcriptions_unsupported);
  api_key_group.route("POST", "/v1/audio/speech", &audio_speech_unsupported);
  api_key_group.merge(conversations_router(state));
  api_key_group.merge(chat_router(state));
  api_key_group.merge(costs_router(state));
  api_key_group.merge(feedback_router(state));
  api_key_group.merge(embeddings_router(state));
  // As a route layer it runs only for requests that matched one of the group's routes.
  api_key_group.route_layer([state](Handler inner) {
    return bearer_api_key_middleware(state, std::move(inner));
  });
  // The outer router keeps the group and the fallback apart. The fallback wraps the middleware
  // itself because the group's route layer does not reach unmatched paths.
  Router router;
  router.merge(std::move(api_key_group));
  // Unknown /v1 paths ask for a key like every other /v1 path, so an unauthenticated caller
  // learns nothing about which paths exist.
  router.nest_fallback("/v1", bearer_api_key_middleware(state, &v1_not_available));
  return router;
}

}  // namespace kestro::api
