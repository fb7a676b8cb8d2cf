/*
 * Maps security-policy admin error kinds to HTTP answers, turns request JSON into stored text and
 * stored text back into response JSON, and builds the per-request admin service from the shared
 * application state. The write side refuses non-objects and values holding U+0000 before
 * serializing. The read side never fails: bad stored text becomes an empty object, so a corrupt
 * column cannot break a read route. Only the Backend kind is logged; the other kinds are client
 * answers.
 */
#include "api/routes/admin_policy/policy_common.hpp"

#include <optional>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "api/json/any_value.hpp"
#include "api/json/body.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "logging/log.hpp"

namespace kestro::api::admin_policy {

namespace policy_common_local {
namespace {
constexpr std::string_view kMsgEmptyPatch = "Debe enviar al menos un campo para actualizar.";
constexpr std::string_view kMsgNameRange = "El nombre debe tener 1..=200 caracteres.";
constexpr std::string_view kMsgDuplicateRule = "Ya existe una regla con esa familia y nombre.";
constexpr std::string_view kMsgInvalidSettings = "Debe ser un objeto JSON válido.";
constexpr std::string_view kMsgNotAnObject = "El valor debe ser un objeto JSON.";
}  // namespace
}  // namespace policy_common_local

// Every listed kind returns. The unreachable call after the switch can only be hit by a kind value
// outside the enumeration.
ApiError security_policy_admin_error_response(const app::SecurityPolicyAdminError& error) {
  using Kind = app::SecurityPolicyAdminError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return admin_access::resource_not_found();
    case Kind::EmptyPatch:
      return ApiError::invalid_field("body", policy_common_local::kMsgEmptyPatch);
    // A pattern too long is a validation error answered with the size status.
    case Kind::PatternTooLong: return admin_access::payload_too_large();
    case Kind::NameOutOfRange:
      return ApiError::invalid_field("name", policy_common_local::kMsgNameRange);
    case Kind::DuplicateRule:
      return admin_access::resource_conflict(policy_common_local::kMsgDuplicateRule);
    case Kind::InvalidSettings:
      return ApiError::invalid_field("settings", policy_common_local::kMsgInvalidSettings);
    case Kind::Backend:
      logging::error(kLogTarget, "security policy admin backend error",
                     {{"reason", error.display()}});
      return ApiError::internal();
  }
  std::unreachable();
}

// The object check runs first, so a non-object gets the 400 that names the field. The NUL check
// runs next. A serializer failure is treated as a server fault: it is logged with the field and
// answered 500.
std::expected<std::string, ApiError> serialize_security_json(std::string_view field,
                                                             const boost::json::value& value) {
  if (!value.is_object())
    return std::unexpected(ApiError::invalid_field(field, policy_common_local::kMsgNotAnObject));
  if (admin_access::holds_nul(value)) return std::unexpected(admin_access::invalid_json_body());
  auto text = json::to_json(value);
  if (!text) {
    logging::error(kLogTarget, "security json serialization failed",
                   {{"reason", text.error().text}, {"field", field}});
    return std::unexpected(ApiError::internal());
  }
  return std::move(*text);
}

// A parse error and a non-object value both yield {}, each with its own log line carrying context.
// The caller's response still succeeds.
boost::json::value parse_persisted_json_object(std::string_view text, std::string_view context) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) {
    logging::error(kLogTarget, "JSON persistido inválido; respondiendo objeto vacío",
                   {{"field", context}, {"reason", ec.message()}});
    return boost::json::object();
  }
  if (!value.is_object()) {
    logging::error(kLogTarget, "JSON persistido no es objeto; respondiendo objeto vacío",
                   {{"field", context}});
    return boost::json::object();
  }
  return value;
}

// Built on every call from the state's policy and rule repositories and the audit sink. It carries
// no request data of its own.
app::SecurityPolicyAdminService security_policy_admin_service(const AppState& state) {
  return {state.security_policies, state.security_rules, state.auth.audit_sink};
}

}  // namespace kestro::api::admin_policy
