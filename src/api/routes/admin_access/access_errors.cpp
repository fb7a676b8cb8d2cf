/*
 * Builds the ApiError values that the organization, catalogue, capability and user administration
 * routes answer with, and maps each user-administration error kind to one of them. Each builder
 * here goes through make, which fixes the status, error type, machine code and message. The
 * machine codes and the Spanish message texts are constants kept side by side. Unexpected backend
 * kinds collapse into the generic internal error.
 */
#include "api/routes/admin_access/access_errors.hpp"

#include <optional>
#include <string>
#include <utility>

#include "logging/log.hpp"

namespace kestro::api::admin_access {
namespace access_errors_local {
namespace {

// These codes travel in the answer unchanged, so renaming one changes what every client receives.
constexpr std::string_view kResourceNotFound = "RESOURCE_NOT_FOUND";
constexpr std::string_view kResourceConflict = "RESOURCE_CONFLICT";
constexpr std::string_view kRoleDenied = "ROLE_DENIED";
constexpr std::string_view kOwnerTransferRequired = "OWNER_TRANSFER_REQUIRED";

// Human-readable texts. resource_conflict takes one of these or text supplied by the calling
// route.
constexpr std::string_view kMsgNotFound = "Recurso no encontrado.";
constexpr std::string_view kMsgRoleDenied = "Rol insuficiente para esta operación.";
constexpr std::string_view kMsgPayloadTooLarge = "Payload excede el límite permitido.";
constexpr std::string_view kMsgEmailTaken = "Ya existe un usuario con ese email.";
constexpr std::string_view kMsgSelfModification =
    "El admin no puede modificar ni eliminar su propia cuenta desde este endpoint.";
constexpr std::string_view kMsgTargetInactive =
    "Sólo se puede transferir ownership a un usuario activo.";
constexpr std::string_view kMsgOwnershipInvariant =
    "La organización no cumple la invariante de ownership único.";
constexpr std::string_view kMsgOwnerTransferRequired =
    "Cambiar el rol del owner requiere transferir ownership primero.";
constexpr std::string_view kMsgOwnerDeletion =
    "No se puede borrar al owner; transferí ownership primero.";

// The last two members are left empty for every answer built here.
ApiError make(std::uint16_t status, ApiErrorType type, std::string_view code,
              std::string_view message) {
  return ApiError{status, type, code, std::string(message), std::nullopt, std::nullopt};
}

}  // namespace
}  // namespace access_errors_local

ApiError resource_not_found() {
  return access_errors_local::make(404, ApiErrorType::NotFound,
                                   access_errors_local::kResourceNotFound,
                                   access_errors_local::kMsgNotFound);
}

ApiError resource_conflict(std::string_view message) {
  return access_errors_local::make(409, ApiErrorType::Conflict,
                                   access_errors_local::kResourceConflict, message);
}

ApiError role_denied() {
  return access_errors_local::make(403, ApiErrorType::Authorization,
                                   access_errors_local::kRoleDenied,
                                   access_errors_local::kMsgRoleDenied);
}

// The code comes from the shared codes table while the type stays Validation; only the 413 status
// sets it apart from other validation failures.
ApiError payload_too_large() {
  return access_errors_local::make(413, ApiErrorType::Validation, codes::kPayloadTooLarge,
                                   access_errors_local::kMsgPayloadTooLarge);
}

// There is no text of its own here: the answer is the shared InvalidBody rejection, identical to
// the one for a body that failed to parse.
ApiError invalid_json_body() { return json_rejection_error(JsonRejection::InvalidBody); }

ApiError user_admin_api_error(const app::UserAdminError& error) {
  using Kind = app::UserAdminError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return resource_not_found();
    // Five kinds answer 409 RESOURCE_CONFLICT, and a client tells them apart only by the message.
    case Kind::EmailTaken:
      return resource_conflict(access_errors_local::kMsgEmailTaken);
    case Kind::SelfModification:
      return resource_conflict(access_errors_local::kMsgSelfModification);
    case Kind::RoleDenied: return role_denied();
    case Kind::TransferTargetInactive:
      return resource_conflict(access_errors_local::kMsgTargetInactive);
    case Kind::OwnershipInvariantBroken:
      return resource_conflict(access_errors_local::kMsgOwnershipInvariant);
    // Both owner changes share one 422 answer and the same text, so the answer does not say
    // whether the role or the status was being changed.
    case Kind::OwnerRoleChange:
    case Kind::OwnerStatusChange:
      return access_errors_local::make(422, ApiErrorType::Validation,
                                       access_errors_local::kOwnerTransferRequired,
                                       access_errors_local::kMsgOwnerTransferRequired);
    case Kind::OwnerDeletion:
      return resource_conflict(access_errors_local::kMsgOwnerDeletion);
    // Password generation and hashing failures answer a bare 500 and log nothing here.
    case Kind::TemporaryPasswordGeneration:
    case Kind::TemporaryPasswordHash: return ApiError::internal();
    case Kind::Repository: {
      // An error with no repository detail still logs the line, with an empty reason.
      const std::string reason = error.repository ? error.repository->display() : std::string();
      logging::error(kLogTarget, "user admin backend error", {{"reason", reason}});
      return ApiError::internal();
    }
  }
  // Every kind returns inside the switch. A new Kind needs its own case, since reaching this line
  // is undefined behaviour.
  std::unreachable();
}

}  // namespace kestro::api::admin_access
