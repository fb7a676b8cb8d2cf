/*
 * Serves the admin translation endpoints and builds their router: list the catalog's bundles,
 * write or remove a locale's override, and reload. Each handler resolves the console caller, makes
 * one call on the i18n catalog held in the application state, and maps any catalog error through
 * i18n_error_response. admin_i18n_router binds the shared state into each handler through
 * with_state, so every route keeps that state alive for as long as the router holds it.
 */
#include "api/routes/admin_i18n/i18n_routes.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/json/body.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "logging/log.hpp"

namespace kestro::api {

namespace i18n_routes_local {
namespace {

constexpr std::string_view kLogTarget = "kestro_api::routes::admin_i18n";
constexpr std::string_view kMsgControlChars =
    "El JSON contiene caracteres de control no permitidos.";
constexpr std::string_view kMsgInvalidLocale = "Locale inválido.";

// Casts the timestamp to nanosecond precision for the ordinal time format used by the bundle DTO.
json::OrdinalTime ordinal(domain::Timestamp at) {
  return json::OrdinalTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(at)};
}

using I18nHandler = app::Awaitable<HttpResponse> (*)(std::shared_ptr<const AppState>, HttpRequest);
// Captures the shared state by value, so each route shares ownership of it, and forwards every
// request to the plain handler function together with that state.
Handler with_state(std::shared_ptr<const AppState> state, I18nHandler handler) {
  return [state = std::move(state), handler](HttpRequest req) {
    return handler(state, std::move(req));
  };
}

}  // namespace
}  // namespace i18n_routes_local

ApiError i18n_error_response(const app::I18nError& error) {
  using Kind = app::I18nError::Kind;
  // PayloadTooLarge reports the received size and the catalog's maximum, for example "Payload
  // demasiado grande: 300000 bytes (máximo N)." with N taken from
  // app::I18nError::kMaxOverrideBytes. InvalidJson appends the catalog's detail text, and
  // LocaleNotFound answers as not found.
  switch (error.kind) {
    case Kind::PayloadTooLarge:
      return ApiError::invalid_field_owned(
          "body", "Payload demasiado grande: " + std::to_string(error.size) + " bytes (máximo " +
                      std::to_string(app::I18nError::kMaxOverrideBytes) + ").");
    case Kind::InvalidJson:
      return ApiError::invalid_field_owned("body", "JSON inválido: " + error.detail + ".");
    case Kind::ControlCharacters:
      return ApiError::invalid_field("body", i18n_routes_local::kMsgControlChars);
    case Kind::LocaleNotFound: return admin_access::resource_not_found();
    case Kind::InvalidLocale:
      return ApiError::invalid_field("locale", i18n_routes_local::kMsgInvalidLocale);
    case Kind::Storage:
      logging::error(i18n_routes_local::kLogTarget, "i18n storage error",
                     {{"reason", error.detail}});
      return ApiError::internal();
  }
  // Every enumerator returns above; reaching this point would need a kind outside the enumeration,
  // which std::unreachable makes undefined behaviour.
  std::unreachable();
}

I18nBundleDto serialize_i18n_bundle_dto(const app::I18nBundle& bundle) {
  // Any source other than Override is reported as Bundled.
  const BundleSource source =
      bundle.source == app::I18nSource::Override ? BundleSource::Override : BundleSource::Bundled;
  return I18nBundleDto{bundle.locale, source, bundle.version,
                       i18n_routes_local::ordinal(bundle.loaded_at)};
}

app::Awaitable<HttpResponse> list_i18n_bundles(std::shared_ptr<const AppState> state,
                                               HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto bundles = co_await state->i18n->list();
  if (!bundles) co_return caller->fail(i18n_error_response(bundles.error()));
  I18nBundleListDto body;
  body.bundles.reserve(bundles->size());
  for (const auto& bundle : *bundles) body.bundles.push_back(serialize_i18n_bundle_dto(bundle));
  co_return admin_access::json_answer(200, body);
}

app::Awaitable<HttpResponse> put_i18n_override(std::shared_ptr<const AppState> state,
                                               HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // A missing locale parameter becomes an empty string, and the catalog alone decides whether that
  // locale is accepted.
  std::string locale(req.path_param("locale").value_or(""));
  // Whatever the content type: the bytes are the override file.
  auto body = co_await req.read_body(json::kBodyLimit);
  if (!body) {
    if (body.error() == BodyError::TooLarge) {
      co_return HttpResponse::from_plain(json::body_limit_exceeded());
    }
    co_return caller->fail(json_rejection_error(JsonRejection::BodyNotRead));
  }
  auto written = co_await state->i18n->put_override(std::move(locale), std::move(*body));
  if (!written) co_return caller->fail(i18n_error_response(written.error()));
  // The answer is the bundle the catalog reports after writing, serialized the same way as the
  // list entries.
  co_return admin_access::json_answer(200, serialize_i18n_bundle_dto(*written));
}

app::Awaitable<HttpResponse> delete_i18n_override(std::shared_ptr<const AppState> state,
                                                  HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  std::string locale(req.path_param("locale").value_or(""));
  // Success answers 204 with no body; catalog errors, such as an unknown locale, go through
  // i18n_error_response.
  auto removed = co_await state->i18n->delete_override(std::move(locale));
  if (!removed) co_return caller->fail(i18n_error_response(removed.error()));
  co_return HttpResponse::empty(204);
}

app::Awaitable<HttpResponse> reload_i18n_route(std::shared_ptr<const AppState> state,
                                               HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // Success answers 204 with no body; a catalog error is mapped as in the other routes.
  auto reloaded = co_await state->i18n->reload();
  if (!reloaded) co_return caller->fail(i18n_error_response(reloaded.error()));
  co_return HttpResponse::empty(204);
}

Router admin_i18n_router(std::shared_ptr<const AppState> state) {
  Router router;
  // The two override routes share one path template and are told apart only by method.
  router.route("GET", "/v1/admin/i18n/bundles",
               i18n_routes_local::with_state(state, &list_i18n_bundles));
  router.route("PUT", "/v1/admin/i18n/overrides/{locale}",
               i18n_routes_local::with_state(state, &put_i18n_override));
  router.route("DELETE", "/v1/admin/i18n/overrides/{locale}",
               i18n_routes_local::with_state(state, &delete_i18n_override));
  router.route("POST", "/v1/admin/i18n/reload",
               i18n_routes_local::with_state(state, &reload_i18n_route));
  return router;
}

}  // namespace kestro::api
