/*
 * Serves POST /v1/embeddings. create_embeddings reads the correlation id, the key and the JSON
 * body, then hands off to serve_embeddings. That function checks the embeddings:write scope, then
 * the routing mode, then the input texts and the model name. It then asks select_embeddings_route
 * for a model and client within the key's organization, calls the client's embed, and maps the
 * result into the response DTO. Each failure stage has its own to_api_error overload; fail
 * attaches the request id to the error response.
 */
#include "api/routes/embeddings/embeddings_routes.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/dto/gateway_responses.hpp"
#include "api/json/body.hpp"
#include "api/json/request_body.hpp"
#include "api/middleware/correlation_id.hpp"
#include "application/usecases/embeddings/embeddings_route.hpp"
#include "common/unicode.hpp"

namespace kestro::api {

namespace embeddings_routes_local {
namespace {

// Client-facing messages; each one is tied to exactly one failure below.
constexpr std::string_view kMsgInputEmpty = "Input debe contener al menos un texto.";
constexpr std::string_view kMsgInputBlank = "Input no puede contener textos vacíos.";
constexpr std::string_view kMsgNoCandidate =
    "No hay modelo de embeddings activo con provider y credencial BYOK válidos.";
constexpr std::string_view kMsgProviderGone = "Provider seleccionado no disponible.";
constexpr std::string_view kMsgNoCredential =
    "No hay credencial BYOK activa para el provider seleccionado.";
constexpr std::string_view kMsgCredentialUnopenable =
    "No se pudo abrir la credencial BYOK configurada.";
constexpr std::string_view kMsgCredentialNotUtf8 = "Credencial BYOK inválida.";
constexpr std::string_view kMsgNotSupported = "Provider seleccionado no soporta embeddings.";
constexpr std::string_view kMsgProviderRejected =
    "El proveedor rechazó la solicitud de embeddings.";
constexpr std::string_view kMsgEmbeddingFailed = "El proveedor no pudo generar embeddings.";

// Builds an error with no detail fields; every mapped failure in this file uses it.
ApiError error_of(std::uint16_t status, ApiErrorType type, std::string_view code,
                  std::string_view message) {
  return ApiError{status, type, code, std::string(message), std::nullopt, std::nullopt};
}

// The only place a selection failure becomes an answer.
ApiError to_api_error(app::EmbeddingsRouteError error) {
  using Kind = app::EmbeddingsRouteError::Kind;
  constexpr auto kRouting = ApiErrorType::Routing;
  constexpr auto kUnavailable = ApiErrorType::ServiceUnavailable;
  // Selection failures fall into three groups. Missing candidate, provider or credential is a 422
  // routing error. A credential that cannot be opened or decoded, or a provider without
  // embeddings, is a 503 configuration error. A store failure becomes the generic 503.
  switch (error.kind) {
    case Kind::NoCandidate: return error_of(422, kRouting, codes::kNoRouteAvailable, kMsgNoCandidate);
    case Kind::ProviderGone:
      return error_of(422, kRouting, codes::kNoRouteAvailable, kMsgProviderGone);
    case Kind::NoCredential:
      return error_of(422, kRouting, codes::kNoRouteAvailable, kMsgNoCredential);
    case Kind::CredentialUnopenable:
      return error_of(503, kUnavailable, codes::kConfigurationError, kMsgCredentialUnopenable);
    case Kind::CredentialNotUtf8:
      return error_of(503, kUnavailable, codes::kConfigurationError, kMsgCredentialNotUtf8);
    case Kind::NotSupported:
      return error_of(503, kUnavailable, codes::kConfigurationError, kMsgNotSupported);
    case Kind::StoreUnavailable: return ApiError::service_unavailable();
  }
  std::unreachable();
}

// Only a refused request is the caller's to fix; every other failure reads as the provider's.
ApiError to_api_error(const app::EmbeddingError& error) {
  // All provider-call failures are 502. Only Rejected gets kProviderBadRequest; unavailable,
  // timed-out and malformed replies share kEmbeddingFailed.
  switch (error.kind) {
    case app::EmbeddingErrorKind::Rejected:
      return error_of(502, ApiErrorType::Provider, codes::kProviderBadRequest,
                      kMsgProviderRejected);
    case app::EmbeddingErrorKind::Unavailable:
    case app::EmbeddingErrorKind::Timeout:
    case app::EmbeddingErrorKind::Malformed:
      return error_of(502, ApiErrorType::Provider, codes::kEmbeddingFailed, kMsgEmbeddingFailed);
  }
  std::unreachable();
}

// Linear scan of the key's allowed modes; a key whose list is empty is refused for every mode,
// including the Auto default.
bool mode_allowed(const domain::ApiKey& key, domain::RoutingMode mode) {
  return std::find(key.allowed_modes.begin(), key.allowed_modes.end(), mode) !=
         key.allowed_modes.end();
}

// An absent name and an all-white-space name both become nullopt, so "   " is treated as no model
// requested. "  m1 " is passed on as "m1".
std::optional<std::string> trimmed_model(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  const std::string_view trimmed = common::trim_white_space(*model);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Vectors are moved in order, and entry i gets embedding_index(i). For example, three texts give
// entries for indices 0, 1 and 2. Usage appears only when the provider reported it.
EmbeddingResponseDto response_of(app::EmbeddingResult result, std::string provider_name) {
  EmbeddingResponseDto out;
  out.data.reserve(result.vectors.size());
  for (std::size_t i = 0; i < result.vectors.size(); ++i) {
    out.data.push_back(EmbeddingDataDto{{}, embedding_index(i), std::move(result.vectors[i])});
  }
  out.model = std::move(result.model);
  out.provider = std::move(provider_name);
  if (result.usage) {
    out.usage = EmbeddingUsageDto{result.usage->prompt_tokens, result.usage->total_tokens,
                                  result.usage->estimated};
  }
  return out;
}

// Wraps the error body as a plain HTTP response carrying the request id.
HttpResponse fail(ApiError error, std::string request_id) {
  return HttpResponse::from_plain(api_error_response(std::move(error), std::move(request_id)));
}

}  // namespace
}  // namespace embeddings_routes_local

// Examples: "x" gives ["x"]; [] gives the empty-input 400; ["a", "  "] gives the blank-text 400 on
// the first blank text found.
std::expected<std::vector<std::string>, ApiError> validate_embedding_input(
    EmbeddingInputDto input) {
  std::vector<std::string> texts;
  // The input form holds either a single string or a list; a single string becomes a list of one.
  if (auto* one = std::get_if<std::string>(&input.form)) {
    texts.push_back(std::move(*one));
  } else {
    texts = std::move(std::get<std::vector<std::string>>(input.form));
  }
  if (texts.empty())
    return std::unexpected(
        ApiError::invalid_field("input", embeddings_routes_local::kMsgInputEmpty));
  for (const auto& text : texts) {
    if (common::trim_white_space(text).empty()) {
      return std::unexpected(
          ApiError::invalid_field("input", embeddings_routes_local::kMsgInputBlank));
    }
  }
  return texts;
}

app::Awaitable<HttpResponse> serve_embeddings(const AppState& state, std::string request_id,
                                              const AuthenticatedApiKey& key,
                                              EmbeddingRequestDto body) {
  // The scope is checked first, so a key without embeddings:write is refused before its mode or
  // input is looked at.
  std::vector<std::string_view> required{kEmbeddingsScope};
  auto scoped = co_await require_api_key_scope(state, request_id, std::string(kEmbeddingsPath),
                                               key, std::move(required));
  if (!scoped)
    co_return embeddings_routes_local::fail(std::move(scoped.error()), std::move(request_id));

  // When no mode is given, Auto is used, and Auto must still be in the key's allowed modes.
  const domain::RoutingMode mode = body.mode.value_or(domain::RoutingMode::Auto);
  if (!embeddings_routes_local::mode_allowed(*key.key, mode)) {
    co_return embeddings_routes_local::fail(ApiError::mode_unavailable(ApiError::kModeNotAllowed),
                                            std::move(request_id));
  }
  auto texts = validate_embedding_input(std::move(body.input));
  if (!texts)
    co_return embeddings_routes_local::fail(std::move(texts.error()), std::move(request_id));

  // A name holding U+0000 names no model, and no statement could carry it to look.
  if (body.model && body.model->find('\0') != std::string::npos) {
    // Answered exactly like a failed selection: the same 422, code and message as NoCandidate.
    co_return embeddings_routes_local::fail(
        embeddings_routes_local::error_of(422, ApiErrorType::Routing, codes::kNoRouteAvailable,
                                          embeddings_routes_local::kMsgNoCandidate),
        std::move(request_id));
  }
  // Every dependency is borrowed from the state for the duration of the selection call.
  const app::EmbeddingProviderDeps deps{state.models, state.providers, state.provider_credentials,
                                        state.secret_provider, state.provider_clients};
  // Selection is limited to the key's organization; the model name is passed trimmed, or as
  // nullopt so selection picks one itself.
  auto route = co_await app::select_embeddings_route(
      deps, key.organization_id, mode, embeddings_routes_local::trimmed_model(body.model));
  if (!route)
    co_return embeddings_routes_local::fail(embeddings_routes_local::to_api_error(route.error()),
                                            std::move(request_id));

  // The request uses the model name the route chose, not the name in the body, and the validated,
  // untrimmed texts.
  app::EmbeddingRequest call{std::move(route->model), std::move(*texts)};
  auto embedded = co_await route->client->embed(std::move(call));
  // Drops the client, and with it the opened key, before the answer is written.
  route->client.reset();
  // The result is checked only after the client is released, so it is gone on both the failure and
  // the success path.
  if (!embedded)
    co_return embeddings_routes_local::fail(embeddings_routes_local::to_api_error(embedded.error()),
                                            std::move(request_id));
  // A 200 with the vectors; the provider name comes from the selected route.
  co_return HttpResponse::from_plain(json::json_response(
      200,
      embeddings_routes_local::response_of(std::move(*embedded), std::move(route->provider_name))));
}

app::Awaitable<HttpResponse> create_embeddings(std::shared_ptr<const AppState> state,
                                               HttpRequest req) {
  const auto* id = find_correlation_id(req);
  if (!id) co_return missing_extension_response("RequestCorrelationId");
  std::string request_id = id->value;
  auto key = extract_authenticated_api_key(req);
  if (!key) co_return std::move(key.error());

  // Body parse errors are answered with the request id, as are all later failures.
  auto body = co_await json::read_json_request<EmbeddingRequestDto>(req);
  if (!body)
    co_return embeddings_routes_local::fail(std::move(body.error()), std::move(request_id));

  auto served = co_await serve_embeddings(*state, std::move(request_id), *key, std::move(*body));
  co_return served;
}

Router embeddings_router(std::shared_ptr<const AppState> state) {
  Router router;
  // The lambda captures the shared_ptr by copy, and each call copies it again into
  // create_embeddings.
  router.route("POST", kEmbeddingsPath, [state](HttpRequest req) {
    return create_embeddings(state, std::move(req));
  });
  return router;
}

}  // namespace kestro::api
