#pragma once

// The organization's model estate, all within the caller's organization:
//   /v1/admin/providers[/{provider_id}]      list (newest first, by limit), create, read,
//                                            update, delete; audited
//   /v1/admin/credentials[/{credential_id}]  list by cursor, create (the secret is sealed and
//                                            never shown), read, relabel or switch status,
//                                            revoke; audited
//   /v1/admin/models[/{model_id}]            list, create with prices, read, update, delete
//   /v1/admin/model-preferences              read (defaults when none stored), replace
// A malformed id and another organization's record answer 404 like a missing one.

#include <memory>

#include "api/app_state.hpp"
#include "api/http/http_request.hpp"
#include "api/http/http_response.hpp"

namespace kestro::api {

using CatalogHandlerResult = app::Awaitable<HttpResponse>;
using CatalogState = std::shared_ptr<const AppState>;

CatalogHandlerResult list_providers(CatalogState state, HttpRequest req);
CatalogHandlerResult create_provider(CatalogState state, HttpRequest req);
CatalogHandlerResult get_provider(CatalogState state, HttpRequest req);
CatalogHandlerResult update_provider(CatalogState state, HttpRequest req);
CatalogHandlerResult delete_provider(CatalogState state, HttpRequest req);

CatalogHandlerResult list_credentials(CatalogState state, HttpRequest req);
CatalogHandlerResult create_credential(CatalogState state, HttpRequest req);
CatalogHandlerResult get_credential(CatalogState state, HttpRequest req);
CatalogHandlerResult update_credential(CatalogState state, HttpRequest req);
CatalogHandlerResult delete_credential(CatalogState state, HttpRequest req);

CatalogHandlerResult list_models(CatalogState state, HttpRequest req);
CatalogHandlerResult create_model(CatalogState state, HttpRequest req);
CatalogHandlerResult get_model(CatalogState state, HttpRequest req);
CatalogHandlerResult update_model(CatalogState state, HttpRequest req);
CatalogHandlerResult delete_model(CatalogState state, HttpRequest req);

CatalogHandlerResult get_model_preferences(CatalogState state, HttpRequest req);
CatalogHandlerResult put_model_preferences(CatalogState state, HttpRequest req);

}  // namespace kestro::api
