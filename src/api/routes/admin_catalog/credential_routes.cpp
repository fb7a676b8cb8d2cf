/*
 * Serves the credential routes for the caller's organization. Each handler first resolves the
 * caller; until then an error is answered directly, and after that every failure goes through the
 * caller's fail. Create, update and revoke each read the provider or record first, then write, and
 * only after a successful write record an audit entry with the before and after values. A secret
 * is sealed by the secret provider before insertion, and every answer passes through
 * credential_to_dto, so no secret is ever echoed.
 */
#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/dto/list_queries.hpp"
#include "api/json/body.hpp"
#include "api/query_string.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_catalog/catalog_routes.hpp"
#include "api/routes/admin_catalog/catalog_rules.hpp"
#include "application/ports/provider_credential_repo.hpp"
#include "application/ports/provider_repo.hpp"
#include "application/ports/secret_provider.hpp"
#include "application/usecases/admin/admin_error_mapping.hpp"
#include "application/usecases/admin/audit_recorders.hpp"
#include "application/usecases/admin/audit_values.hpp"
#include "application/usecases/admin/generated_secrets.hpp"

namespace kestro::api {

namespace credential_routes_local {
namespace {

using admin_access::ConsoleCaller;

// With no limit in the request, a page holds 50 rows, and any request is capped at 200.
constexpr std::uint32_t kDefaultPageSize = 50;
constexpr std::uint32_t kMaxPageSize = 200;

// A repository failure is first turned into a CredentialAdminError and then answered through
// credential_admin_api_error, so it gets the same mapping as the use case's own errors.
ApiError repo_failure(const app::RepositoryError& error) {
  return credential_admin_api_error(
      app::admin_error_from_repository<app::CredentialAdminError>(error));
}

}  // namespace
}  // namespace credential_routes_local

CatalogHandlerResult list_credentials(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto query = decode_query<CredentialListQuery>(req.query());
  // A malformed query string is answered from the plain error, without going through the caller.
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  std::optional<domain::CredentialId> cursor;
  // The cursor is the id of the last credential on the previous page; a malformed one answers 400
  // instead of restarting the listing.
  if (query->cursor) {
    auto parsed = domain::CredentialId::parse(*query->cursor);
    if (!parsed) co_return caller->fail(ApiError::invalid_field("cursor", "Cursor inválido."));
    cursor = std::move(*parsed);
  }
  std::optional<domain::ProviderId> provider_id;
  if (query->provider_id) {
    auto parsed = domain::ProviderId::parse(*query->provider_id);
    if (!parsed) {
      co_return caller->fail(ApiError::invalid_field("provider_id", "provider_id inválido."));
    }
    provider_id = std::move(*parsed);
  }
  // With no limit the page size is 50, a limit of 0 becomes 1, and a limit of 500 becomes 200.
  const std::uint32_t limit =
      std::clamp(query->limit.value_or(credential_routes_local::kDefaultPageSize), std::uint32_t{1},
                 credential_routes_local::kMaxPageSize);
  const domain::OrgId& org = caller->user.organization_id;

  app::ProviderCredentialRepo::ListResult rows;
  if (provider_id) {
    // When a provider filter is given, an unknown provider or one from another organization
    // answers 404 instead of an empty page.
    auto provider = co_await state->providers->find(org, *provider_id);
    if (!provider) co_return caller->fail(credential_routes_local::repo_failure(provider.error()));
    if (!*provider) {
      co_return caller->fail(
          credential_admin_api_error(app::CredentialAdminError::provider_not_found()));
    }
    // One row beyond the limit is requested only to learn whether another page exists.
    rows = co_await state->provider_credentials->list_by_provider(org, *provider_id,
                                                                  std::move(cursor), limit + 1);
  } else {
    rows = co_await state->provider_credentials->list(org, std::move(cursor), limit + 1);
  }
  // Both branches assign rows, so a single check covers either listing.
  if (!rows) co_return caller->fail(credential_routes_local::repo_failure(rows.error()));

  json::CursorPage<CredentialDto> page;
  // With limit 50 and 51 rows returned, the 51st row is dropped, has_more is set, and next_cursor
  // becomes the 50th row's id, which the next request passes as its cursor.
  if (rows->size() > limit) {
    rows->erase(rows->begin() + limit, rows->end());
    page.has_more = true;
    page.next_cursor = rows->back().id.str();
  }
  page.data.reserve(rows->size());
  for (auto& c : *rows) page.data.push_back(credential_to_dto(std::move(c)));
  co_return admin_access::json_answer(200, page);
}

CatalogHandlerResult create_credential(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // The secret is read straight into wiping memory; every path below drops it with the body.
  auto body = co_await admin_access::read_json_request<CreateCredentialRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));

  // Every field check runs before any store access, so a malformed request never touches the store
  // or the sealer.
  auto provider_id = domain::ProviderId::parse(body->provider_id);
  if (!provider_id) {
    co_return caller->fail(ApiError::invalid_field("provider_id", "provider_id inválido."));
  }
  auto label = validate_max_chars("label", body->label, kCredentialLabelMax);
  if (!label) co_return caller->fail(std::move(label.error()));
  // The secret is not trimmed, so only a zero-length secret is refused here.
  if (body->secret.empty()) {
    co_return caller->fail(credential_admin_api_error(app::CredentialAdminError::empty_secret()));
  }
  // The NUL check runs on the trimmed label, after the length rules have passed.
  if (admin_access::holds_nul(*label)) {
    co_return caller->fail(ApiError::unsupported_character("label"));
  }
  // Sealed as bytes it would be stored, but a key holding a control character (U+0000, LF, CR,
  // DEL, ...) can never go into the request header of a provider call: every call through it
  // would fail.
  if (admin_access::holds_control_character(body->secret.view())) {
    co_return caller->fail(ApiError::unsupported_character("secret"));
  }

  const app::AdminActorContext actor = caller->actor();
  // The provider must exist in the caller's organization before anything is sealed, so a request
  // that ends in 404 never seals a secret.
  auto provider = co_await state->providers->find(actor.organization_id, *provider_id);
  if (!provider) co_return caller->fail(credential_routes_local::repo_failure(provider.error()));
  if (!*provider) {
    co_return caller->fail(
        credential_admin_api_error(app::CredentialAdminError::provider_not_found()));
  }

  // The secret is moved into seal, so body->secret must not be read after this line.
  auto sealed = state->secret_provider->seal(app::SecretPurpose::ByokCredentials,
                                             std::move(body->secret));
  if (!sealed) {
    co_return caller->fail(credential_admin_api_error(app::seal_credential_secret(sealed.error())));
  }
  // Only the sealed envelope is stored; the plain secret goes no further.
  app::NewProviderCredential record{.organization_id = actor.organization_id,
                                    .provider_id = std::move(*provider_id),
                                    .label = std::move(*label),
                                    .secret_envelope = std::move(*sealed)};
  auto created = co_await state->provider_credentials->insert(std::move(record));
  if (!created) co_return caller->fail(credential_routes_local::repo_failure(created.error()));
  // The audit entry is written only after the insert succeeds; its before value is empty because
  // the record is new.
  co_await app::record_credential_audit(*state->auth.audit_sink, actor,
                                        "provider_credential.created", created->id.str(),
                                        std::nullopt, app::credential_audit_value(*created));
  co_return admin_access::json_answer(201, credential_to_dto(std::move(*created)));
}

CatalogHandlerResult get_credential(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = admin_access::path_id<domain::CredentialId>(req, "credential_id");
  if (!id) co_return caller->fail(std::move(id.error()));
  auto found =
      co_await state->provider_credentials->find(caller->user.organization_id, std::move(*id));
  if (!found) co_return caller->fail(credential_routes_local::repo_failure(found.error()));
  if (!*found) co_return caller->fail(admin_access::resource_not_found());
  co_return admin_access::json_answer(200, credential_to_dto(std::move(**found)));
}

CatalogHandlerResult update_credential(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // The body is read before the path id, so a bad body is reported even when the id is also
  // malformed.
  auto body = co_await admin_access::read_json_request<UpdateCredentialRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  auto id = admin_access::path_id<domain::CredentialId>(req, "credential_id");
  if (!id) co_return caller->fail(std::move(id.error()));
  auto patch = validate_update_credential(*body);
  if (!patch) co_return caller->fail(std::move(patch.error()));

  const app::AdminActorContext actor = caller->actor();
  // An empty patch writes nothing and records no audit entry; the current record is answered as a
  // read would answer it.
  if (!patch->label && !patch->status) {
    auto found = co_await state->provider_credentials->find(actor.organization_id, *id);
    if (!found) co_return caller->fail(credential_routes_local::repo_failure(found.error()));
    if (!*found) co_return caller->fail(admin_access::resource_not_found());
    co_return admin_access::json_answer(200, credential_to_dto(std::move(**found)));
  }
  // This runs before the lookup, so a disallowed status answers 400 even for an id that does not
  // exist.
  if (patch->status && *patch->status != domain::CredentialStatus::Active &&
      *patch->status != domain::CredentialStatus::Disabled) {
    co_return caller->fail(
        credential_admin_api_error(app::CredentialAdminError::status_not_allowed()));
  }
  auto found = co_await state->provider_credentials->find(actor.organization_id, *id);
  if (!found) co_return caller->fail(credential_routes_local::repo_failure(found.error()));
  if (!*found) co_return caller->fail(admin_access::resource_not_found());
  // The stored record is kept before updating, so the audit entry can show both the old and the
  // new values.
  const domain::ProviderCredential before = std::move(**found);
  auto updated =
      co_await state->provider_credentials->update(actor.organization_id, *id, std::move(*patch));
  if (!updated) co_return caller->fail(credential_routes_local::repo_failure(updated.error()));
  co_await app::record_credential_audit(
      *state->auth.audit_sink, actor, "provider_credential.updated", updated->id.str(),
      app::credential_audit_value(before), app::credential_audit_value(*updated));
  co_return admin_access::json_answer(200, credential_to_dto(std::move(*updated)));
}

CatalogHandlerResult delete_credential(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = admin_access::path_id<domain::CredentialId>(req, "credential_id");
  if (!id) co_return caller->fail(std::move(id.error()));
  const app::AdminActorContext actor = caller->actor();
  // The lookup answers 404 for a missing or foreign id and supplies the audit's before value,
  // since the soft delete returns nothing to record.
  auto found = co_await state->provider_credentials->find(actor.organization_id, *id);
  if (!found) co_return caller->fail(credential_routes_local::repo_failure(found.error()));
  if (!*found) co_return caller->fail(admin_access::resource_not_found());
  auto deleted = co_await state->provider_credentials->soft_delete(actor.organization_id, *id);
  if (!deleted) co_return caller->fail(credential_routes_local::repo_failure(deleted.error()));
  // A revocation's audit entry has no after value.
  co_await app::record_credential_audit(*state->auth.audit_sink, actor,
                                        "provider_credential.revoked", id->str(),
                                        app::credential_audit_value(**found), std::nullopt);
  co_return HttpResponse::empty(204);
}

}  // namespace kestro::api
