#pragma once

// The answers of the organization, catalogue, capability and user administration routes, each
// text in one place.

#include <string_view>

#include "api/http_errors.hpp"
#include "application/usecases/admin/user_admin_error.hpp"

namespace kestro::api::admin_access {

// Log target of the route functions.
inline constexpr std::string_view kLogTarget = "kestro_api::routes::admin";

// 404 not_found_error "RESOURCE_NOT_FOUND" "Recurso no encontrado.": missing, malformed id and
// another organization's record alike.
ApiError resource_not_found();
// 409 conflict_error "RESOURCE_CONFLICT" with the given text.
ApiError resource_conflict(std::string_view message);
// 403 authorization_error "ROLE_DENIED" "Rol insuficiente para esta operación.".
ApiError role_denied();
// 413 validation_error "PAYLOAD_TOO_LARGE" "Payload excede el límite permitido.".
ApiError payload_too_large();
// 400 "INVALID_JSON" "Body JSON inválido o no coincide con el esquema.": also for text the
// database cannot hold (U+0000), which no JSON schema of ours admits.
ApiError invalid_json_body();

// The answer of each user-administration error; Repository is logged here ("user admin backend
// error", the store's text as `reason`), every other kind is not.
ApiError user_admin_api_error(const app::UserAdminError& error);

}  // namespace kestro::api::admin_access
