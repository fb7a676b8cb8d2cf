#pragma once

// /v1/admin/i18n: list the loaded translation bundles, write or remove a
// locale's override, and reload both directories. Merged into the API router on
// its own; no audit entries.

#include <memory>

#include "api/app_state.hpp"
#include "api/dto/settings_responses.hpp"
#include "api/http/http_request.hpp"
#include "api/http/http_response.hpp"
#include "api/http/router.hpp"
#include "api/http_errors.hpp"
#include "application/ports/i18n_catalog.hpp"

namespace kestro::api {

// The route's own answers (not the catalog's texts); Storage is logged, never
// shown.
ApiError i18n_error_response(const app::I18nError& error);

I18nBundleDto serialize_i18n_bundle_dto(const app::I18nBundle& bundle);

app::Awaitable<HttpResponse> list_i18n_bundles(std::shared_ptr<const AppState> state,
                                               HttpRequest req);
app::Awaitable<HttpResponse> put_i18n_override(std::shared_ptr<const AppState> state,
                                               HttpRequest req);
app::Awaitable<HttpResponse> delete_i18n_override(std::shared_ptr<const AppState> state,
                                                  HttpRequest req);
app::Awaitable<HttpResponse> reload_i18n_route(std::shared_ptr<const AppState> state,
                                               HttpRequest req);

Router admin_i18n_router(std::shared_ptr<const AppState> state);

}  // namespace kestro::api
