/*
 * Handles POST /v1/cost/estimate in a fixed order: the correlation id, then the authenticated key,
 * then the JSON body as CostEstimateRequestDto, then the "cost:estimate" scope. The fixed 503
 * comes only after every step passes. Because the body is read before the scope is checked, a key
 * without the scope that sends a malformed body gets the body error, not a scope refusal.
 * costs_router binds the shared state into the single POST route.
 */
#include "api/routes/costs/costs_routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "api/dto/gateway_requests.hpp"
#include "api/json/body.hpp"
#include "api/json/request_body.hpp"
#include "api/middleware/api_key_auth.hpp"
#include "api/middleware/correlation_id.hpp"

namespace kestro::api {
namespace costs_routes_local {
namespace {

constexpr std::string_view kCostEstimateUnavailable = "COST_ESTIMATE_UNAVAILABLE";
constexpr std::string_view kRoute = "/v1/cost/estimate";

// 503 ServiceUnavailable with this route's own code and no detail fields; it is the last step of
// every authorized, well-formed request.
ApiError cost_estimate_unavailable() {
  return ApiError{503,
                  ApiErrorType::ServiceUnavailable,
                  kCostEstimateUnavailable,
                  "Estimación de costo no disponible en este momento.",
                  std::nullopt,
                  std::nullopt};
}

}  // namespace
}  // namespace costs_routes_local

app::Awaitable<HttpResponse> estimate_cost(std::shared_ptr<const AppState> state, HttpRequest req) {
  const auto* id = find_correlation_id(req);
  // Without the correlation-id extension there is no request id to attach, so the generic
  // missing-extension response is returned instead.
  if (!id) co_return missing_extension_response("RequestCorrelationId");
  const RequestCorrelationId request_id = *id;
  auto key = extract_authenticated_api_key(req);
  // The key extractor's error is already a complete response and goes back as is, without the
  // request id.
  if (!key) co_return std::move(key.error());

  auto dto = co_await json::read_json_request<CostEstimateRequestDto>(req);
  if (!dto) co_return respond_error(std::move(dto.error()), request_id);

  std::vector<std::string_view> required{"cost:estimate"};
  std::string route(costs_routes_local::kRoute);
  // The route string and the required scope list are moved in, so they are built fresh for each
  // request.
  auto scope = co_await require_api_key_scope(*state, request_id.value, std::move(route), *key,
                                              std::move(required));
  if (!scope) co_return respond_error(std::move(scope.error()), request_id);
  co_return respond_error(costs_routes_local::cost_estimate_unavailable(), request_id);
}

Router costs_router(std::shared_ptr<const AppState> state) {
  Router router;
  // The state pointer is moved into the lambda once; each request then copies the shared_ptr into
  // estimate_cost.
  router.route("POST", costs_routes_local::kRoute, [state = std::move(state)](HttpRequest req) {
    return estimate_cost(state, std::move(req));
  });
  return router;
}

}  // namespace kestro::api
