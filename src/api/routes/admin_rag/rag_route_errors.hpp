#pragma once

// What the knowledge-space, document and retrieval-test routes share: the checks of their path
// ids, the JSON of a space and of a document, and the mapping of their use cases' errors (with
// the log events that go with them).

#include <expected>
#include <string_view>
#include <utility>

#include "api/dto/knowledge_responses.hpp"
#include "api/http_errors.hpp"
#include "application/usecases/admin/knowledge_doc_error.hpp"
#include "application/usecases/admin/knowledge_space_admin_error.hpp"
#include "application/usecases/rag/retrieval.hpp"
#include "domain/ids.hpp"
#include "domain/knowledge.hpp"

namespace kestro::api {

// 404 "KNOWLEDGE_SPACE_NOT_FOUND" "Knowledge space no encontrado.".
ApiError knowledge_space_not_found();

// A malformed space id answers as an unknown space; taken as it comes (no trimming, no folding).
std::expected<domain::KnowledgeSpaceId, ApiError> parse_space_id_path(std::string_view space_id);
// The space first, then the document: a malformed document id answers "RESOURCE_NOT_FOUND".
std::expected<std::pair<domain::KnowledgeSpaceId, domain::DocumentId>, ApiError>
parse_document_path(std::string_view space_id, std::string_view document_id);

KnowledgeSpaceDto knowledge_space_to_dto(domain::KnowledgeSpace space);
DocumentDto document_to_dto(domain::Document document);

// Backend is logged (ERROR) and answered 500 with the fixed text.
ApiError knowledge_space_admin_error(const app::KnowledgeSpaceAdminError& error);
// Four kinds log one event each, naming `operation`; Backend is classified by the codes its
// text holds.
ApiError document_error_to_api_error(const app::KnowledgeDocError& error,
                                     std::string_view operation);
// The retrieval test's table.
ApiError retrieval_test_api_error(app::RagError error);

}  // namespace kestro::api
