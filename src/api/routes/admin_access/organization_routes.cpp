/*
 * Reads and patches the caller's own organization. A PATCH takes the caller from the session,
 * parses the body and validates the fields into a patch. When nothing was sent it answers like the
 * GET. Otherwise it updates the repository, appends an audit entry naming the changed fields, and
 * maps the stored row to the DTO. Lookup errors go through one helper: not-found becomes 404 and
 * anything else a logged 500. Error answers go out through ConsoleCaller::fail with the request
 * id.
 */
#include "api/routes/admin_access/organization_routes.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "api/dto/org_requests.hpp"
#include "api/json/any_value.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "application/ports/audit_log_repo.hpp"
#include "application/usecases/admin/audit_values.hpp"
#include "application/usecases/admin/fail_soft_events.hpp"
#include "common/unicode.hpp"
#include "logging/log.hpp"

namespace kestro::api {

using admin_access::ConsoleCaller;
using admin_access::kLogTarget;

namespace organization_routes_local {
namespace {

// Used both as the audit action and as the label when a failed append is logged, so the two always
// match.
constexpr std::string_view kOrganizationUpdated = "organization.updated";

// A missing or not-found organization is 404; anything else is logged under `what` and is 500.
ApiError lookup_failure(const app::RepositoryError& error, std::string_view what) {
  if (error.kind == app::RepositoryError::Kind::NotFound) return admin_access::resource_not_found();
  logging::error(kLogTarget, what, {{"reason", error.display()}});
  return ApiError::internal();
}

app::Awaitable<HttpResponse> answer_current(const AppState& state, const ConsoleCaller& caller,
                                            std::string_view failure_message) {
  // Two kinds of absence: the outer expected carries repository errors, the inner optional a
  // lookup that found no row. Both not-found cases end as 404.
  auto found = co_await state.orgs->find_by_id(caller.user.organization_id);
  if (!found) co_return caller.fail(lookup_failure(found.error(), failure_message));
  if (!*found) co_return caller.fail(admin_access::resource_not_found());
  co_return admin_access::json_answer(200, organization_to_dto(std::move(**found)));
}

}  // namespace
}  // namespace organization_routes_local

std::expected<app::OrganizationPatch, ApiError> validate_organization_patch(
    std::optional<std::string> name, std::optional<boost::json::value> settings) {
  // NUL is checked before any trimming or length check, so such text gets the unreadable-body
  // error rather than a field error.
  if ((name && admin_access::holds_nul(*name)) ||
      (settings && admin_access::holds_nul(*settings))) {
    return std::unexpected(admin_access::invalid_json_body());
  }
  app::OrganizationPatch patch;
  if (name) {
    // Only the trimmed text is measured and stored. For example, three spaces, then Acme, then two
    // spaces stores Acme and counts 4 code points.
    const std::string_view trimmed = common::trim_white_space(*name);
    if (trimmed.empty()) {
      return std::unexpected(ApiError::invalid_field("name", "El nombre no puede estar vacío."));
    }
    // Counted in code points, not bytes: 255 characters of two-byte UTF-8 (510 bytes) still pass.
    if (common::count_code_points(trimmed) > kOrganizationNameLimit) {
      return std::unexpected(ApiError::invalid_field_owned(
          "name", "El nombre supera el largo máximo de " + std::to_string(kOrganizationNameLimit) +
                      " caracteres."));
    }
    patch.name = std::string(trimmed);
  }
  if (settings) {
    if (!settings->is_object()) {
      return std::unexpected(
          ApiError::invalid_field("settings", "El campo `settings` debe ser un objeto JSON."));
    }
    // The stored text is this re-serialised form, not the request bytes. A failure here is not the
    // client's doing, so it is a logged 500.
    auto text = json::to_json(*settings);
    if (!text) {
      logging::error(kLogTarget, "settings serialization failed", {{"reason", text.error().text}});
      return std::unexpected(ApiError::internal());
    }
    // The limit is on what is stored, however the request spelled it.
    if (text->size() > kOrganizationSettingsLimit) {
      return std::unexpected(admin_access::payload_too_large());
    }
    patch.settings_json = std::move(*text);
  }
  return patch;
}

OrganizationDto organization_to_dto(app::Organization org) {
  boost::system::error_code ec;
  // Parsed with an error code rather than by throwing, so one bad stored row cannot fail the read.
  boost::json::value settings = boost::json::parse(org.settings_json, ec);
  if (ec) {
    logging::error(kLogTarget,
                   "settings_json en DB no es JSON parseable; respondiendo objeto vacío",
                   {{"reason", ec.message()}, {"org_id", org.id.view()}});
    settings = boost::json::object();
  }
  return OrganizationDto{std::move(org.id),   std::move(org.name),    std::move(org.slug),
                         std::nullopt,        std::move(settings),    org.created_at,
                         org.updated_at};
}

app::Awaitable<HttpResponse> get_organization(std::shared_ptr<const AppState> state,
                                              HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto answer = co_await organization_routes_local::answer_current(
      *state, *caller, "get_organization backend error");
  co_return answer;
}

app::Awaitable<HttpResponse> update_organization(std::shared_ptr<const AppState> state,
                                                 HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<UpdateOrganizationRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));

  // Presence is recorded before the fields are moved into the validator, so the checks below do
  // not look at moved-from optionals.
  const bool name_sent = body->name.has_value();
  const bool settings_sent = body->settings.has_value();
  auto patch = validate_organization_patch(std::move(body->name), std::move(body->settings));
  if (!patch) co_return caller->fail(std::move(patch.error()));
  // Validation runs first even for a body of {}, which passes. With neither field sent, the
  // current organization is answered without a write or an audit entry.
  if (!name_sent && !settings_sent) {
    auto answer = co_await organization_routes_local::answer_current(
        *state, *caller, "patch_organization backend error");
    co_return answer;
  }

  // The repository returns the updated organization, and that row becomes the response. A NotFound
  // here answers 404 through lookup_failure.
  auto updated = co_await state->orgs->update(caller->user.organization_id, std::move(*patch));
  if (!updated) {
    co_return caller->fail(organization_routes_local::lookup_failure(
        updated.error(), "patch_organization backend error"));
  }

  // Only the names of changed fields are audited, not their values: a name alone gives a list
  // holding name.
  std::vector<std::string> fields;
  if (name_sent) fields.emplace_back("name");
  if (settings_sent) fields.emplace_back("settings");
  app::NewAuditLogEntry entry{
      .organization_id = caller->user.organization_id,
      .actor_principal_id = caller->user.user_id.str(),
      .actor_type = domain::AuditActorType::User,
      .action = std::string(organization_routes_local::kOrganizationUpdated),
      .resource_type = "organization",
      .resource_id = caller->user.organization_id.str(),
      .request_id = caller->request_id.value,
      .new_value = app::changed_fields_json(fields)};
  // A failed append is only logged; the update is already stored and the 200 still goes out.
  auto appended = co_await state->auth.audit_sink->append(std::move(entry));
  if (!appended)
    app::log_organization_audit_failure(appended.error(),
                                        organization_routes_local::kOrganizationUpdated);

  co_return admin_access::json_answer(200, organization_to_dto(std::move(*updated)));
}

}  // namespace kestro::api
