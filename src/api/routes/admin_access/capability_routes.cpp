/*
 * Serves the routes that read a member's capabilities and that create or remove a per-member
 * capability override. Each handler takes the caller from the request and loads the target through
 * load_override_target, which answers not found for anyone outside the caller's organization. The
 * writing routes then apply check_override_actor; creation also runs validate_capability_override.
 * After a successful write, a handler records an audit entry and then asks the resolver to drop
 * its cached capabilities for that member; both failures are only logged. Store errors are logged
 * and answered with a bare 500 through logged_internal.
 */
#include "api/routes/admin_access/capability_routes.hpp"

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/json/body.hpp"
#include "api/json/domain_values.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "application/ports/audit_log_repo.hpp"
#include "application/ports/capability_resolver.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/org_member_repo.hpp"
#include "application/ports/user_repo.hpp"
#include "application/usecases/admin/capability_catalog.hpp"
#include "common/unicode.hpp"
#include "logging/log.hpp"

namespace kestro::api {

using admin_access::kLogTarget;

namespace capability_routes_local {
namespace {

constexpr std::string_view kOverrideCreated = "capability_override.created";
constexpr std::string_view kOverrideDeleted = "capability_override.deleted";
constexpr std::string_view kMsgUnknownCapability = "Capability desconocida o inválida.";
constexpr std::string_view kMsgOverrideExists =
    "Ya existe un override activo para esa capability del usuario.";
constexpr std::string_view kMsgOwnOverrides =
    "El actor no puede modificar sus propios capability overrides.";

// The snapshot written into audit entries, members in ascending key order.
struct OverrideAuditValue {
  // The defaults only make the struct default-constructible; override_audit_json sets all six
  // members.
  domain::Capability capability_key = domain::Capability::ManageOwnMfa;
  domain::CapabilityEffect effect = domain::CapabilityEffect::Grant;
  std::optional<domain::Timestamp> expires_at;
  std::string granted_by;
  domain::CapabilityOverrideId id;
  std::string reason;
};
// closed_object gives the snapshot exactly these keys, and the fallback in override_audit_json
// writes them in the same order.
constexpr auto describe(json::Tag<OverrideAuditValue>) {
  using T = OverrideAuditValue;
  return json::closed_object(
      json::member("capability_key", &T::capability_key), json::member("effect", &T::effect),
      json::member("expires_at", &T::expires_at), json::member("granted_by", &T::granted_by),
      json::member("id", &T::id), json::member("reason", &T::reason));
}

// The store's text goes to the log only; the client receives the generic internal error.
ApiError logged_internal(std::string_view message, const std::string& reason) {
  logging::error(kLogTarget, message, {{"reason", reason}});
  return ApiError::internal();
}

}  // namespace
}  // namespace capability_routes_local

app::Awaitable<std::expected<std::pair<domain::User, domain::Role>, ApiError>>
load_override_target(const AppState& state, domain::OrgId organization_id,
                     domain::UserId user_id) {
  // The store answers with one of three outcomes: an error, no such user, or the user.
  auto found = co_await state.auth.user_repo->find_by_id(user_id);
  if (!found) {
    co_return std::unexpected(capability_routes_local::logged_internal(
        "find user for capabilities backend error", found.error().display()));
  }
  // A user of another organization gets exactly the same answer as a missing one, so the response
  // does not reveal whether the id exists elsewhere.
  if (!*found || (*found)->organization_id != organization_id) {
    co_return std::unexpected(admin_access::resource_not_found());
  }
  // Both ids are moved into this call, and nothing below reads them again.
  auto role = co_await state.auth.member_repo->role_of(std::move(organization_id),
                                                       std::move(user_id));
  if (!role) {
    co_return std::unexpected(capability_routes_local::logged_internal(
        "find role for capabilities backend error", role.error().display()));
  }
  // A user who has no role in the organization is also treated as not found.
  if (!*role) co_return std::unexpected(admin_access::resource_not_found());
  co_return std::pair{std::move(**found), **role};
}

// granted_by is turned into its string form; the other fields are copied or moved one for one.
CapabilityOverrideDto capability_override_to_dto(domain::CapabilityOverride o) {
  return CapabilityOverrideDto{std::move(o.id),        o.capability_key, o.effect,
                               std::move(o.reason),    o.granted_by.str(), o.expires_at,
                               o.created_at,           o.updated_at};
}

std::string override_audit_json(const domain::CapabilityOverride& o) {
  const capability_routes_local::OverrideAuditValue value{
      o.capability_key, o.effect, o.expires_at, o.granted_by.str(), o.id, o.reason};
  auto text = json::to_json(value);
  if (text) return std::move(*text);
  // Only an expiry outside years 0..9999 cannot be written; it stands as "".
  std::string fallback = R"({"capability_key":)";
  common::append_json_string(fallback, o.capability_key.key());
  fallback += R"(,"effect":)";
  common::append_json_string(fallback, o.effect.text());
  fallback += R"(,"expires_at":"","granted_by":)";
  common::append_json_string(fallback, o.granted_by.view());
  fallback += R"(,"id":)";
  common::append_json_string(fallback, o.id.view());
  fallback += R"(,"reason":)";
  common::append_json_string(fallback, o.reason);
  fallback += '}';
  return fallback;
}

app::Awaitable<void> record_capability_override_audit(
    const AppState& state, const AuthenticatedUser& caller, std::string resource_id,
    std::string_view action, std::string request_id,
    std::optional<domain::CapabilityOverride> previous,
    std::optional<domain::CapabilityOverride> created) {
  // resource_id is the target member's id as the callers pass it, not the override's own id. The
  // actor is the calling user.
  app::NewAuditLogEntry entry{.organization_id = caller.organization_id,
                              .actor_principal_id = caller.user_id.str(),
                              .actor_type = domain::AuditActorType::User,
                              .action = std::string(action),
                              .resource_type = "user_capability_override",
                              .resource_id = std::move(resource_id),
                              .request_id = std::move(request_id)};
  // A creation leaves previous_value unset, and a deletion leaves new_value unset.
  if (previous) entry.previous_value = override_audit_json(*previous);
  if (created) entry.new_value = override_audit_json(*created);
  auto appended = co_await state.auth.audit_sink->append(std::move(entry));
  // The override is already written at this point, so a failed append is only logged and the
  // request still succeeds.
  if (!appended) {
    logging::error(kLogTarget, "capability override audit log failed",
                   {{"reason", appended.error().display()}});
  }
}

app::Awaitable<void> invalidate_capability_cache(const AppState& state,
                                                 domain::OrgId organization_id,
                                                 domain::UserId user_id) {
  // A failed invalidation is only logged; until the resolver's cached entry is replaced, reads may
  // still see the old capability set.
  auto invalidated = co_await state.capability_resolver->invalidate(organization_id, user_id);
  if (!invalidated) {
    logging::error(kLogTarget, "capability resolver cache invalidation failed",
                   {{"organization_id", organization_id.view()},
                    {"user_id", user_id.view()},
                    {"reason", invalidated.error().display()}});
  }
}

std::optional<ApiError> check_override_actor(const AuthenticatedUser& caller,
                                             const domain::UserId& target_id,
                                             domain::Role target_role) {
  // The owner ranks above everyone and may adjust itself; anyone else doing so could lift a deny
  // placed on it.
  if (caller.role != domain::Role::Owner && caller.user_id == target_id) {
    return admin_access::resource_conflict(capability_routes_local::kMsgOwnOverrides);
  }
  // Equal ranks pass; only a target ranked strictly above the caller is refused with 403.
  if (app::role_rank(target_role) > app::role_rank(caller.role)) return admin_access::role_denied();
  return std::nullopt;
}

std::expected<app::NewCapabilityOverride, ApiError> validate_capability_override(
    const AuthenticatedUser& caller, const domain::UserId& target_id, domain::Role target_role,
    CreateCapabilityOverrideRequestDto body, domain::Timestamp now) {
  // Checks run in a fixed order and the first failure is the answer: capability and effect errors
  // come before the actor checks, and reason and expiry errors after them.
  const auto capability = domain::Capability::parse(body.capability_key);
  if (!capability) {
    return std::unexpected(
        ApiError::invalid_field("capability_key", capability_routes_local::kMsgUnknownCapability));
  }
  if (app::is_override_forbidden(*capability)) {
    return std::unexpected(
        ApiError::invalid_field("capability_key", "Esta capability no admite overrides."));
  }
  const auto effect = domain::CapabilityEffect::parse(body.effect);
  if (!effect) {
    return std::unexpected(ApiError::invalid_field("effect", "Efecto inválido: grant | deny."));
  }
  // The base-role rule binds grants only; a deny can be placed on any capability that admits
  // overrides, whatever the target's role.
  if (*effect == domain::CapabilityEffect::Grant &&
      !app::passes_base_role_rule(*capability, target_role)) {
    return std::unexpected(ApiError::invalid_field_owned(
        "capability_key", "La capability requiere rol base " +
                              std::string(app::minimum_grant_role(*capability).text()) +
                              " o superior."));
  }
  if (auto refused = check_override_actor(caller, target_id, target_role)) {
    return std::unexpected(std::move(*refused));
  }
  // The reason is stored trimmed: "  x  " becomes "x", and text made only of white space becomes
  // empty.
  const std::string_view reason = common::trim_white_space(body.reason);
  if (reason.empty()) {
    return std::unexpected(ApiError::invalid_field("reason", "La razón no puede estar vacía."));
  }
  // The store's limit: a longer reason would be refused by the database.
  if (common::count_code_points(reason) > kOverrideReasonLimit) {
    // The limit counts code points, not bytes, so "ñ" counts once although it takes two bytes in
    // UTF-8.
    return std::unexpected(ApiError::invalid_field_owned(
        "reason", "La razón supera el largo máximo de " + std::to_string(kOverrideReasonLimit) +
                      " caracteres."));
  }
  // An expiry equal to now is refused too; an absent expiry skips this check.
  if (body.expires_at && *body.expires_at <= now) {
    return std::unexpected(
        ApiError::invalid_field("expires_at", "expires_at debe estar en el futuro."));
  }
  // The caller becomes granted_by, and the override belongs to the caller's organization.
  return app::NewCapabilityOverride{caller.organization_id, target_id,   *capability,
                                    *effect,                std::string(reason),
                                    caller.user_id,         body.expires_at};
}

app::Awaitable<HttpResponse> get_user_capabilities(std::shared_ptr<const AppState> state,
                                                   HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto user_id = admin_access::path_id<domain::UserId>(req, "user_id");
  // From here on the caller is known, so every failure is answered through caller->fail.
  if (!user_id) co_return caller->fail(std::move(user_id.error()));
  const domain::OrgId& org = caller->user.organization_id;

  auto target = co_await load_override_target(*state, org, *user_id);
  if (!target) co_return caller->fail(std::move(target.error()));
  // The member's role in the organization feeds both the default list and the resolver call.
  const domain::Role role = target->second;

  const domain::Timestamp now = state->auth.clock->now();
  // Only overrides still active at now are listed, so expired ones never appear in the body.
  auto active = co_await state->capability_overrides->list_active(org, *user_id, now);
  if (!active) {
    co_return caller->fail(capability_routes_local::logged_internal(
        "list user capability overrides backend error", active.error().display()));
  }
  // May come from the cache, up to a minute old; the override list is always read fresh.
  auto effective = co_await state->capability_resolver->resolve(org, *user_id, role);
  if (!effective) {
    co_return caller->fail(capability_routes_local::logged_internal(
        "resolve user capabilities backend error", effective.error().display()));
  }

  UserCapabilitiesDto body;
  body.user_id = user_id->str();
  body.role = role;
  // Default capabilities come from the role alone, while effective ones are the resolver's answer,
  // so the two lists can differ.
  body.default_capabilities = domain::capability_names(role.default_capabilities());
  body.effective_capabilities = domain::capability_names(*effective);
  body.overrides.reserve(active->size());
  for (auto& o : *active) body.overrides.push_back(capability_override_to_dto(std::move(o)));
  co_return admin_access::json_answer(200, body);
}

app::Awaitable<HttpResponse> create_capability_override(std::shared_ptr<const AppState> state,
                                                        HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // The body is read before the path id is checked, so a bad body is reported even when the user
  // id is malformed.
  auto body = co_await admin_access::read_json_request<CreateCapabilityOverrideRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  // A reason holding a NUL character gets the same answer as an unreadable body.
  if (admin_access::holds_nul(body->reason)) {
    co_return caller->fail(admin_access::invalid_json_body());
  }
  auto user_id = admin_access::path_id<domain::UserId>(req, "user_id");
  if (!user_id) co_return caller->fail(std::move(user_id.error()));
  const domain::OrgId& org = caller->user.organization_id;

  auto target = co_await load_override_target(*state, org, *user_id);
  if (!target) co_return caller->fail(std::move(target.error()));
  // The clock is read once here, and that instant is the reference for the expiry check.
  auto validated = validate_capability_override(caller->user, *user_id, target->second,
                                                std::move(*body), state->auth.clock->now());
  if (!validated) co_return caller->fail(std::move(validated.error()));

  auto inserted = co_await state->capability_overrides->insert(std::move(*validated));
  if (!inserted) {
    // One row per member and capability, expired or not.
    if (inserted.error().kind == app::RepositoryError::Kind::UniqueViolation) {
      co_return caller->fail(
          admin_access::resource_conflict(capability_routes_local::kMsgOverrideExists));
    }
    co_return caller->fail(capability_routes_local::logged_internal(
        "create capability override backend error", inserted.error().display()));
  }
  // Audit first, then invalidation; both finish before the 201 is sent, and the answer carries the
  // row the store returned.
  co_await record_capability_override_audit(*state, caller->user, user_id->str(),
                                            capability_routes_local::kOverrideCreated,
                                            caller->request_id.value, std::nullopt, *inserted);
  co_await invalidate_capability_cache(*state, org, *user_id);
  co_return admin_access::json_answer(201, capability_override_to_dto(std::move(*inserted)));
}

app::Awaitable<HttpResponse> delete_capability_override(std::shared_ptr<const AppState> state,
                                                        HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto user_id = admin_access::path_id<domain::UserId>(req, "user_id");
  if (!user_id) co_return caller->fail(std::move(user_id.error()));
  const domain::OrgId& org = caller->user.organization_id;

  auto target = co_await load_override_target(*state, org, *user_id);
  if (!target) co_return caller->fail(std::move(target.error()));
  // A missing path parameter becomes an empty text and goes through the same parse, so it fails
  // like an unknown key.
  const auto capability =
      domain::Capability::parse(req.path_param("capability_key").value_or(""));
  if (!capability) {
    co_return caller->fail(
        ApiError::invalid_field("capability_key", capability_routes_local::kMsgUnknownCapability));
  }
  // The actor check runs before anything is read or removed, so a refused caller changes nothing.
  if (auto refused = check_override_actor(caller->user, *user_id, target->second)) {
    co_return caller->fail(std::move(*refused));
  }

  // Only for the audit entry: a failed read never stops the deletion.
  std::optional<domain::CapabilityOverride> previous;
  auto active = co_await state->capability_overrides->list_active(org, *user_id,
                                                                  state->auth.clock->now());
  if (active) {
    for (auto& o : *active) {
      // list_active holds only unexpired overrides, so deleting an expired one leaves previous
      // empty and the audit entry without a previous value.
      if (o.capability_key == *capability) previous = std::move(o);
    }
  } else {
    logging::error(kLogTarget, "load capability override before delete failed",
                   {{"reason", active.error().display()}});
  }

  // Only a store error is answered as a failure here; otherwise the route goes on to the audit
  // entry and the 204.
  auto removed = co_await state->capability_overrides->remove(org, *user_id, *capability);
  if (!removed) {
    co_return caller->fail(capability_routes_local::logged_internal(
        "delete capability override backend error", removed.error().display()));
  }
  co_await record_capability_override_audit(
      *state, caller->user, user_id->str(), capability_routes_local::kOverrideDeleted,
      caller->request_id.value, std::move(previous), std::nullopt);
  co_await invalidate_capability_cache(*state, org, *user_id);
  // Success answers 204 with no body.
  co_return HttpResponse::empty(204);
}

}  // namespace kestro::api
