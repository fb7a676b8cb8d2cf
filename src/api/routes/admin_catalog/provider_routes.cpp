/*
 * Serves the admin catalog's provider endpoints: list, create, read, update and soft delete, each
 * scoped to the caller's organization. Handlers resolve the console caller, validate the request
 * locally and then call the provider repository, mapping every repository failure through
 * repo_failure. Create, update and delete record an audit entry with before and after values.
 * Update and delete therefore read the stored provider first, to answer not found for unknown ids
 * and to keep the before value. Reads and an update that changes nothing write no audit entry.
 */
#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "api/dto/list_queries.hpp"
#include "api/json/body.hpp"
#include "api/query_string.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_catalog/catalog_routes.hpp"
#include "api/routes/admin_catalog/catalog_rules.hpp"
#include "application/ports/provider_repo.hpp"
#include "application/usecases/admin/audit_recorders.hpp"
#include "application/usecases/admin/audit_values.hpp"

namespace kestro::api {

namespace provider_routes_local {
namespace {

using admin_access::ConsoleCaller;

// Default page size for list_providers when no limit is given; kMaxLimit caps the requested value
// through std::clamp.
constexpr std::uint32_t kDefaultLimit = 50;
constexpr std::uint32_t kMaxLimit = 200;

// Repository errors are first turned into provider admin errors and then into the API error, so
// every handler reports store failures the same way.
ApiError repo_failure(const app::RepositoryError& error) {
  return provider_admin_api_error(app::provider_error_from_repository(error));
}

}  // namespace
}  // namespace provider_routes_local

CatalogHandlerResult list_providers(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto query = decode_query<LimitQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  // No limit gives 50; a requested 0 becomes 1 and anything over 200 becomes 200.
  const std::uint32_t limit =
      std::clamp(query->limit.value_or(provider_routes_local::kDefaultLimit), std::uint32_t{1},
                 provider_routes_local::kMaxLimit);
  auto listed = co_await state->providers->list(caller->user.organization_id, std::nullopt, limit);
  if (!listed) co_return caller->fail(provider_routes_local::repo_failure(listed.error()));
  json::DataList<ProviderDto> body;
  body.data.reserve(listed->size());
  for (auto& p : *listed) body.data.push_back(provider_to_dto(std::move(p)));
  co_return admin_access::json_answer(200, body);
}

// Checks run in this order: name length, kind, base URL, settings, then NUL characters in the
// validated name, the validated URL and the raw settings. The duplicate name lookup and the insert
// follow only after all of these pass.
CatalogHandlerResult create_provider(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<CreateProviderRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));

  auto name = validate_max_chars("name", body->name, kProviderNameMax);
  if (!name) co_return caller->fail(std::move(name.error()));
  // Only the exact text openai_compatible is accepted; any difference in case or spacing is
  // refused.
  if (body->kind != "openai_compatible") {
    co_return caller->fail(
        ApiError::invalid_field("kind", "Kind inválido. Esperado: openai_compatible."));
  }
  auto base_url = validate_provider_base_url(body->base_url);
  if (!base_url) co_return caller->fail(std::move(base_url.error()));
  // Absent settings are validated as an empty JSON object, so the settings rules always receive an
  // object.
  const boost::json::value settings_value =
      body->settings ? std::move(*body->settings) : boost::json::value(boost::json::object());
  auto settings = validate_provider_settings(settings_value);
  if (!settings) co_return caller->fail(std::move(settings.error()));
  if (admin_access::holds_nul(*name)) {
    co_return caller->fail(ApiError::unsupported_character("name"));
  }
  if (admin_access::holds_nul(*base_url)) {
    co_return caller->fail(ApiError::unsupported_character("base_url"));
  }
  if (admin_access::holds_nul(settings_value)) {
    co_return caller->fail(ApiError::unsupported_character("settings"));
  }

  const app::AdminActorContext actor = caller->actor();
  // A name already used in the organization is refused with duplicate_name before any insert is
  // attempted.
  auto existing = co_await state->providers->find_by_name(actor.organization_id, *name);
  if (!existing) co_return caller->fail(provider_routes_local::repo_failure(existing.error()));
  if (*existing) co_return caller->fail(provider_admin_api_error(app::ProviderAdminError::duplicate_name()));

  app::NewProvider new_provider{actor.organization_id, std::move(*name), std::move(*base_url),
                                std::move(*settings)};
  auto created = co_await state->providers->insert(std::move(new_provider));
  if (!created) co_return caller->fail(provider_routes_local::repo_failure(created.error()));
  // The audit entry is written only after a successful insert, with no before value and the
  // created provider as the after value.
  co_await app::record_provider_audit(*state->auth.audit_sink, actor, "provider.created",
                                      created->id.str(), std::nullopt,
                                      app::provider_audit_value(*created));
  co_return admin_access::json_answer(201, provider_to_dto(std::move(*created)));
}

CatalogHandlerResult get_provider(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = admin_access::path_id<domain::ProviderId>(req, "provider_id");
  if (!id) co_return caller->fail(std::move(id.error()));
  auto found = co_await state->providers->find(caller->user.organization_id, std::move(*id));
  if (!found) co_return caller->fail(provider_routes_local::repo_failure(found.error()));
  if (!*found) co_return caller->fail(admin_access::resource_not_found());
  co_return admin_access::json_answer(200, provider_to_dto(std::move(**found)));
}

CatalogHandlerResult update_provider(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<UpdateProviderRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  auto id = admin_access::path_id<domain::ProviderId>(req, "provider_id");
  if (!id) co_return caller->fail(std::move(id.error()));
  // validate_update_provider turns the body into a patch, and its error is reported before the
  // store is read.
  auto patch = validate_update_provider(std::move(*body));
  if (!patch) co_return caller->fail(std::move(patch.error()));

  const app::AdminActorContext actor = caller->actor();
  auto found = co_await state->providers->find(actor.organization_id, *id);
  if (!found) co_return caller->fail(provider_routes_local::repo_failure(found.error()));
  if (!*found) co_return caller->fail(admin_access::resource_not_found());
  // A patch with no name, base URL, settings or status changes nothing, so the current provider is
  // returned without an update call or an audit entry.
  const bool empty = !patch->name && !patch->base_url && !patch->settings_json && !patch->status;
  if (empty) co_return admin_access::json_answer(200, provider_to_dto(std::move(**found)));

  // before is moved out of found here, so found must not be used afterwards.
  const domain::Provider before = std::move(**found);
  auto updated = co_await state->providers->update(actor.organization_id, *id, std::move(*patch));
  if (!updated) co_return caller->fail(provider_routes_local::repo_failure(updated.error()));
  // The audit entry pairs the snapshot taken before the update with the provider that update
  // returned.
  co_await app::record_provider_audit(*state->auth.audit_sink, actor, "provider.updated",
                                      updated->id.str(), app::provider_audit_value(before),
                                      app::provider_audit_value(*updated));
  co_return admin_access::json_answer(200, provider_to_dto(std::move(*updated)));
}

CatalogHandlerResult delete_provider(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = admin_access::path_id<domain::ProviderId>(req, "provider_id");
  if (!id) co_return caller->fail(std::move(id.error()));
  const app::AdminActorContext actor = caller->actor();
  auto found = co_await state->providers->find(actor.organization_id, *id);
  if (!found) co_return caller->fail(provider_routes_local::repo_failure(found.error()));
  if (!*found) co_return caller->fail(admin_access::resource_not_found());
  auto deleted = co_await state->providers->soft_delete(actor.organization_id, *id);
  if (!deleted) co_return caller->fail(provider_routes_local::repo_failure(deleted.error()));
  // id is passed by reference, not moved, in the calls above, so id->str() still holds the path
  // id. The after value is absent because the provider has been deleted.
  co_await app::record_provider_audit(*state->auth.audit_sink, actor, "provider.deleted",
                                      id->str(), app::provider_audit_value(**found), std::nullopt);
  co_return HttpResponse::empty(204);
}

}  // namespace kestro::api
