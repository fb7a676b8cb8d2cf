#include "api/routes/admin_access/access_errors.hpp"

#include <optional>
#include <string>
#include <utility>

#include "logging/log.hpp"

namespace kestro::api::admin_access {
namespace {

constexpr std::string_view kResourceNotFound = "RESOURCE_NOT_FOUND";
constexpr std::string_view kResourceConflict = "RESOURCE_CONFLICT";
constexpr std::string_view kRoleDenied = "ROLE_DENIED";
constexpr std::string_view kOwnerTransferRequired = "OWNER_TRANSFER_REQUIRED";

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

ApiError make(std::uint16_t status, ApiErrorType type, std::string_view code,
              std::string_view message) {
  return ApiError{status, type, code, std::string(message), std::nullopt, std::nullopt};
}

}  // namespace

ApiError resource_not_found() {
  return make(404, ApiErrorType::NotFound, kResourceNotFound, kMsgNotFound);
}

ApiError resource_conflict(std::string_view message) {
  return make(409, ApiErrorType::Conflict, kResourceConflict, message);
}

ApiError role_denied() {
  return make(403, ApiErrorType::Authorization, kRoleDenied, kMsgRoleDenied);
}

ApiError payload_too_large() {
  return make(413, ApiErrorType::Validation, codes::kPayloadTooLarge, kMsgPayloadTooLarge);
}

ApiError invalid_json_body() { return json_rejection_error(JsonRejection::InvalidBody); }

ApiError user_admin_api_error(const app::UserAdminError& error) {
  using Kind = app::UserAdminError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return resource_not_found();
    case Kind::EmailTaken: return resource_conflict(kMsgEmailTaken);
    case Kind::SelfModification: return resource_conflict(kMsgSelfModification);
    case Kind::RoleDenied: return role_denied();
    case Kind::TransferTargetInactive: return resource_conflict(kMsgTargetInactive);
    case Kind::OwnershipInvariantBroken: return resource_conflict(kMsgOwnershipInvariant);
    case Kind::OwnerRoleChange:
    case Kind::OwnerStatusChange:
      return make(422, ApiErrorType::Validation, kOwnerTransferRequired,
                  kMsgOwnerTransferRequired);
    case Kind::OwnerDeletion: return resource_conflict(kMsgOwnerDeletion);
    case Kind::TemporaryPasswordGeneration:
    case Kind::TemporaryPasswordHash: return ApiError::internal();
    case Kind::Repository: {
      const std::string reason = error.repository ? error.repository->display() : std::string();
      logging::error(kLogTarget, "user admin backend error", {{"reason", reason}});
      return ApiError::internal();
    }
  }
  std::unreachable();
}

}  // namespace kestro::api::admin_access
