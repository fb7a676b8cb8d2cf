#pragma once

// POST /v1/embeddings: texts in, vectors out, through a model, provider and BYOK credential of
// the key's organization that the gateway picks itself. Nothing is stored on any path (a scope
// refusal is recorded by the scope check); the opened provider key lives only for the request.

#include <memory>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "api/dto/gateway_requests.hpp"
#include "api/http/handler.hpp"
#include "api/http/router.hpp"
#include "api/http_errors.hpp"
#include "api/middleware/api_key_auth.hpp"

namespace kestro::api {

inline constexpr std::string_view kEmbeddingsPath = "/v1/embeddings";
inline constexpr std::string_view kEmbeddingsScope = "embeddings:write";

namespace codes {
inline constexpr std::string_view kNoRouteAvailable = "NO_ROUTE_AVAILABLE";
inline constexpr std::string_view kConfigurationError = "CONFIGURATION_ERROR";
inline constexpr std::string_view kEmbeddingFailed = "EMBEDDING_FAILED";
}  // namespace codes

// The router with the one route; the caller puts it behind the API-key layer.
Router embeddings_router(std::shared_ptr<const AppState> state);

// The route's handler: request id, API key, JSON body, then serve_embeddings.
app::Awaitable<HttpResponse> create_embeddings(std::shared_ptr<const AppState> state,
                                               HttpRequest req);

// Scope, mode, input, model name, route, provider call, answer. `state` and `key` are borrowed.
app::Awaitable<HttpResponse> serve_embeddings(const AppState& state, std::string request_id,
                                              const AuthenticatedApiKey& key,
                                              EmbeddingRequestDto body);

// The texts to embed (a single text is a list of one), or the 400 for an empty list or a text
// that is blank after trimming Unicode white space. The texts themselves stay untrimmed.
std::expected<std::vector<std::string>, ApiError> validate_embedding_input(
    EmbeddingInputDto input);

}  // namespace kestro::api
