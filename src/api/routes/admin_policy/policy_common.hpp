#pragma once

// What the security policy, security rule, onboarding and system configuration
// routes share: their error answers, the JSON-object members they store and
// show, and the per-request service.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "api/app_state.hpp"
#include "api/http_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "application/usecases/admin/actor_context.hpp"
#include "application/usecases/admin/security_policies.hpp"

namespace kestro::api::admin_policy {

inline constexpr std::string_view kLogTarget = "kestro_api::routes::admin";

// The answer of each policy and rule error; Backend is logged here ("security
// policy admin backend error", its text as `reason`) and never shown.
ApiError security_policy_admin_error_response(const app::SecurityPolicyAdminError& error);

// The compact text of `value` when it is an object; else 400 INVALID_FIELD "El
// valor debe ser un objeto JSON." naming `field`. Text holding U+0000 is
// refused as an unreadable body: jsonb cannot store it.
std::expected<std::string, ApiError> serialize_security_json(std::string_view field,
                                                             const boost::json::value& value);

// A stored JSON-object column for a response: anything but an object is
// answered as {} and logged with `context` as `field`; never fails.
boost::json::value parse_persisted_json_object(std::string_view text, std::string_view context);

app::SecurityPolicyAdminService security_policy_admin_service(const AppState& state);

}  // namespace kestro::api::admin_policy
