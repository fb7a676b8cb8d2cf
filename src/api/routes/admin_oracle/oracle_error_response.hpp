#pragma once

// The answers of the catalog-oracle routes: the oracle error's HTTP form and the refusals the
// handlers make themselves. Texts live here once.

#include <string>
#include <string_view>

#include "api/http_errors.hpp"
#include "application/usecases/admin/oracle/oracle_admin_error.hpp"

namespace kestro::api {

namespace oracle_texts {
inline constexpr std::string_view kResourceNotFound = "RESOURCE_NOT_FOUND";
inline constexpr std::string_view kMsgResourceNotFound = "Recurso no encontrado.";
inline constexpr std::string_view kMsgProposalAlreadyDecided =
    "La propuesta ya fue decidida y no puede modificarse.";
inline constexpr std::string_view kMsgCommentRequired = "El comentario de decisión es obligatorio.";
inline constexpr std::string_view kMsgCommentTooLong = "El comentario excede el largo máximo.";
inline constexpr std::string_view kMsgInvalidEventCursor = "ID de evento inválido.";
inline constexpr std::string_view kMsgInvalidProposalCursor = "ID de propuesta inválido.";
inline constexpr std::string_view kMsgInvalidProposalStatus = "Estado de propuesta inválido.";
inline constexpr std::string_view kMsgInvalidDecision =
    "El campo decision debe ser \"approve\" o \"reject\".";
}  // namespace oracle_texts

// 404 "RESOURCE_NOT_FOUND" without a param: a missing proposal or snapshot, and a path id of the
// wrong form.
ApiError oracle_not_found_error();

// The error's ApiError. Backend is logged here, once, with its text in `reason`; the client sees
// only "Error interno.".
ApiError oracle_admin_api_error(app::OracleAdminError error);

// The full answer of an oracle error, with the request id in body and header.
PlainResponse oracle_admin_error_response(app::OracleAdminError error, std::string request_id);

}  // namespace kestro::api
