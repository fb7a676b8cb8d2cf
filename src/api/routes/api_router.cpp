/*
 * Builds the server's single request handler. api_routes merges every route family into one Router
 * and installs not_found_fallback for unmatched requests. api_router then wraps that router's
 * handler in request layers, one around the previous, so the last layer applied is the first to
 * see a request. The fallback needs the correlation id on the request to shape its 404.
 */
#include "api/routes/api_router.hpp"

#include <boost/asio/awaitable.hpp>

#include "api/http/router.hpp"
#include "api/middleware/console_session.hpp"
#include "api/middleware/correlation_id.hpp"
#include "api/routes/admin.hpp"
#include "api/routes/admin_i18n/i18n_routes.hpp"
#include "api/routes/admin_oracle/admin_oracle.hpp"
#include "api/routes/admin_rag/admin_rag_router.hpp"
#include "api/routes/admin_webhooks/admin_webhooks.hpp"
#include "api/routes/auth/auth_router.hpp"
#include "api/routes/system.hpp"
#include "api/routes/v1.hpp"

namespace kestro::api {

namespace api_router_local {
namespace {
constexpr std::string_view kResourceNotFound = "RESOURCE_NOT_FOUND";
constexpr std::string_view kMsgResourceNotFound = "Recurso no encontrado.";
}  // namespace
}  // namespace api_router_local

app::Awaitable<HttpResponse> not_found_fallback(HttpRequest req) {
  const auto* id = find_correlation_id(req);
  // respond_error needs the correlation id, so a request without one gets the missing-extension
  // answer instead of the 404.
  if (!id) co_return missing_extension_response("RequestCorrelationId");
  co_return respond_error(
      ApiError{404, ApiErrorType::NotFound, api_router_local::kResourceNotFound,
               std::string(api_router_local::kMsgResourceNotFound), std::nullopt, std::nullopt},
      *id);
}

Router api_routes(std::shared_ptr<const AppState> state) {
  Router router;
  router.merge(system_router(state));
  router.merge(admin_router(state));
  router.merge(admin_oracle_router(state));
  router.merge(admin_i18n_router(state));
  router.merge(admin_webhooks_router(state));
  router.merge(admin_rag_router(state));
  router.merge(auth_router(state));
  // The other console and gateway families merge here, in order, as they arrive.
  router.merge(v1_router(state));
  // Answers any request that none of the merged routes matched.
  router.fallback(&not_found_fallback);
  return router;
}

Handler api_router(std::shared_ptr<const AppState> state, CorsSettings cors_settings) {
  Handler handler = api_routes(state).into_handler();
  // Each call wraps the handler built so far, so these lines run innermost first. cors, applied
  // last, sees every request before the others, and console_session_policy runs just before route
  // matching. Reordering these lines changes which layer sees a request first.
  handler = console_session_policy(std::move(state), std::move(handler));
  handler = correlation_id(std::move(handler));
  handler = echo_request_id(std::move(handler));
  handler = assign_request_id(std::move(handler));
  handler = cors(std::move(cors_settings), std::move(handler));
  return handler;
}

}  // namespace kestro::api
