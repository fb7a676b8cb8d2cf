/*
 * Turns the raw path ids of the knowledge-space and document routes into typed ids, and copies
 * domain spaces and documents into their response DTOs. It also maps the error kinds of the space
 * admin, document admin and retrieval use cases onto ApiError values with a fixed status, code and
 * Spanish message. Every error answer here is built by the local make helper from constant texts.
 * Some kinds also write a log event, and an error's detail text goes only to the log, never into
 * the answer's message.
 */
#include "api/routes/admin_rag/rag_route_errors.hpp"

#include <string>

#include "logging/log.hpp"

namespace kestro::api {
namespace rag_route_errors_local {
namespace {

// Log targets: knowledge-space admin errors log under the first, document errors under the second.
constexpr std::string_view kSpacesTarget = "kestro_api::routes::admin_rag";
constexpr std::string_view kDocumentsTarget = "kestro_api::routes::admin_rag_documents";
// Reported as the backend_type of every space DTO, whatever the space record itself holds.
constexpr std::string_view kBackendType = "qdrant";

// Machine-readable codes put in the answers. KNOWLEDGE_SPACE_UNAVAILABLE is shared by several
// document and retrieval failures, and EMBEDDING_FAILED and VECTOR_INDEX_FAILED are also searched
// for inside backend detail text.
constexpr std::string_view kKnowledgeSpaceNotFound = "KNOWLEDGE_SPACE_NOT_FOUND";
constexpr std::string_view kResourceNotFound = "RESOURCE_NOT_FOUND";
constexpr std::string_view kResourceConflict = "RESOURCE_CONFLICT";
constexpr std::string_view kDocumentTypeUnsupported = "DOCUMENT_TYPE_UNSUPPORTED";
constexpr std::string_view kDocumentTooLarge = "DOCUMENT_TOO_LARGE";
constexpr std::string_view kDocumentNotReady = "DOCUMENT_NOT_READY";
constexpr std::string_view kEmbeddingFailed = "EMBEDDING_FAILED";
constexpr std::string_view kVectorIndexFailed = "VECTOR_INDEX_FAILED";
constexpr std::string_view kKnowledgeSpaceUnavailable = "KNOWLEDGE_SPACE_UNAVAILABLE";

// Builds an ApiError from status, type, code and message. param names the offending field when
// given, and the last member is always left empty by this helper.
ApiError make(std::uint16_t status, ApiErrorType type, std::string_view code,
              std::string_view message, std::optional<std::string> param = std::nullopt) {
  return ApiError{status, type, code, std::string(message), std::move(param), std::nullopt};
}

// 503 with type Routing, code KNOWLEDGE_SPACE_UNAVAILABLE and param knowledge_space_id; only the
// message differs between callers.
ApiError space_unavailable(std::string_view message) {
  return make(503, ApiErrorType::Routing, kKnowledgeSpaceUnavailable, message,
              "knowledge_space_id");
}

}  // namespace
}  // namespace rag_route_errors_local

// Shared by the path check and by the NotFound kind of space admin errors, so a malformed space id
// and an unknown one give the client the same body.
ApiError knowledge_space_not_found() {
  return rag_route_errors_local::make(404, ApiErrorType::NotFound,
                                      rag_route_errors_local::kKnowledgeSpaceNotFound,
                                      "Knowledge space no encontrado.");
}

std::expected<domain::KnowledgeSpaceId, ApiError> parse_space_id_path(std::string_view space_id) {
  auto id = domain::KnowledgeSpaceId::parse(space_id);
  if (!id) return std::unexpected(knowledge_space_not_found());
  return std::move(*id);
}

std::expected<std::pair<domain::KnowledgeSpaceId, domain::DocumentId>, ApiError>
parse_document_path(std::string_view space_id, std::string_view document_id) {
  auto space = parse_space_id_path(space_id);
  // A bad space id returns its 404 before the document id is looked at, so with both ids malformed
  // the code is KNOWLEDGE_SPACE_NOT_FOUND.
  if (!space) return std::unexpected(std::move(space.error()));
  auto document = domain::DocumentId::parse(document_id);
  if (!document) {
    // RESOURCE_NOT_FOUND, the same body the NotFound kind of document errors produces, so a
    // malformed document id and a missing document look alike.
    return std::unexpected(rag_route_errors_local::make(404, ApiErrorType::NotFound,
                                                        rag_route_errors_local::kResourceNotFound,
                                                        "Recurso no encontrado."));
  }
  return std::pair{std::move(*space), std::move(*document)};
}

// Takes the space by value and moves its strings out; status and timestamps are copied.
KnowledgeSpaceDto knowledge_space_to_dto(domain::KnowledgeSpace space) {
  return KnowledgeSpaceDto{.id = std::move(space.id),
                           .name = std::move(space.name),
                           .description = std::move(space.description),
                           .backend_type = std::string(rag_route_errors_local::kBackendType),
                           .status = space.status,
                           .embedding_model_id = std::move(space.embedding_model_id),
                           .vector_collection = std::move(space.vector_collection),
                           .created_at = space.created_at,
                           .updated_at = space.updated_at};
}

// Fields are renamed on the way out: title becomes filename, content_sha256 becomes checksum and
// error_message becomes error_reason.
DocumentDto document_to_dto(domain::Document document) {
  return DocumentDto{.id = std::move(document.id),
                     .knowledge_space_id = std::move(document.knowledge_space_id),
                     .filename = std::move(document.title),
                     .mime_type = std::move(document.mime_type),
                     .size_bytes = document.size_bytes,
                     .checksum = std::move(document.content_sha256),
                     .status = document.status,
                     .error_reason = std::move(document.error_message),
                     .created_at = document.created_at,
                     .updated_at = document.updated_at};
}

ApiError knowledge_space_admin_error(const app::KnowledgeSpaceAdminError& error) {
  using Kind = app::KnowledgeSpaceAdminError::Kind;
  switch (error.kind) {
    case Kind::NotFound:
      return knowledge_space_not_found();
    // 409 RESOURCE_CONFLICT; the same code is used for duplicate document content, and only the
    // message tells the two apart.
    case Kind::DuplicateName:
      return rag_route_errors_local::make(409, ApiErrorType::Conflict,
                                          rag_route_errors_local::kResourceConflict,
                                          "Ya existe un Knowledge Space con ese nombre.");
    case Kind::Backend:
      logging::error(rag_route_errors_local::kSpacesTarget, "knowledge_spaces backend error",
                     {{"reason", error.detail}});
      return ApiError::internal();
  }
  // Reached only if kind holds a value outside its enumerators, which is undefined behaviour;
  // every listed kind returns above.
  std::unreachable();
}

ApiError document_error_to_api_error(const app::KnowledgeDocError& error,
                                     std::string_view operation) {
  using Kind = app::KnowledgeDocError::Kind;
  switch (error.kind) {
    // NotFound, NotReindexable and DuplicateContent answer without any log event.
    case Kind::NotFound:
      return rag_route_errors_local::make(404, ApiErrorType::NotFound,
                                          rag_route_errors_local::kResourceNotFound,
                                          "Recurso no encontrado.");
    case Kind::UnsupportedMimeType:
      logging::warn(rag_route_errors_local::kDocumentsTarget, "document MIME type unsupported",
                    {{"operation", operation}, {"mime_type", error.detail}});
      return rag_route_errors_local::make(415, ApiErrorType::Validation,
                                          rag_route_errors_local::kDocumentTypeUnsupported,
                                          "El tipo de documento no está soportado.");
    case Kind::TooLarge:
      logging::warn(rag_route_errors_local::kDocumentsTarget, "document upload too large",
                    {{"operation", operation}, {"size_bytes", error.size_bytes}});
      return rag_route_errors_local::make(413, ApiErrorType::Validation,
                                          rag_route_errors_local::kDocumentTooLarge,
                                          "El documento supera el tamaño máximo permitido.");
    // NotReindexable and DuplicateContent share status 409 but carry different codes,
    // DOCUMENT_NOT_READY and RESOURCE_CONFLICT.
    case Kind::NotReindexable:
      return rag_route_errors_local::make(409, ApiErrorType::Conflict,
                                          rag_route_errors_local::kDocumentNotReady,
                                          "Documento en estado no reindexable.");
    case Kind::DuplicateContent:
      return rag_route_errors_local::make(
          409, ApiErrorType::Conflict, rag_route_errors_local::kResourceConflict,
          "Ya existe un documento con el mismo contenido en este knowledge space.");
    // Storage failures log their detail and answer the generic service-unavailable error, which
    // carries none of the RAG codes.
    case Kind::Storage:
      logging::error(rag_route_errors_local::kDocumentsTarget, "document storage error",
                     {{"operation", operation}, {"reason", error.detail}});
      return ApiError::service_unavailable();
    case Kind::Backend:
      logging::error(rag_route_errors_local::kDocumentsTarget, "document admin backend error",
                     {{"operation", operation}, {"reason", error.detail}});
      // The codes are matched as substrings of the detail, embeddings first: a detail holding both
      // EMBEDDING_FAILED and VECTOR_INDEX_FAILED answers 502 EMBEDDING_FAILED.
      if (error.detail.find(rag_route_errors_local::kEmbeddingFailed) != std::string::npos) {
        return rag_route_errors_local::make(502, ApiErrorType::Provider,
                                            rag_route_errors_local::kEmbeddingFailed,
                                            "Falló la generación de embeddings del documento.");
      }
      if (error.detail.find(rag_route_errors_local::kVectorIndexFailed) != std::string::npos) {
        return rag_route_errors_local::make(503, ApiErrorType::ServiceUnavailable,
                                            rag_route_errors_local::kVectorIndexFailed,
                                            "Falló el indexado vectorial del documento.");
      }
      // A detail holding neither code falls through to 503 KNOWLEDGE_SPACE_UNAVAILABLE with param
      // knowledge_space_id.
      return rag_route_errors_local::space_unavailable(
          "Pipeline RAG no disponible para documentos.");
  }
  std::unreachable();
}

// Maps the retrieval use case's error enum without logging anything; several values share one
// answer.
ApiError retrieval_test_api_error(app::RagError error) {
  using E = app::RagError;
  switch (error) {
    case E::NotAllowed:
      return ApiError::knowledge_space_not_allowed();
    // Both answer 503 KNOWLEDGE_SPACE_UNAVAILABLE; the next pair does too, with a different
    // message.
    case E::SpaceUnavailable:
    case E::EmbeddingModelUnavailable:
      return rag_route_errors_local::space_unavailable(
          "Knowledge Space no disponible para retrieval.");
    case E::SpaceNotSearchable:
    case E::VectorBackendUnavailable:
      return rag_route_errors_local::space_unavailable("Backend vectorial no disponible.");
    // Same field and text as the route's own check on the trimmed query, so an empty query gives
    // the same answer from either place.
    case E::EmptyQuery:
      return ApiError::invalid_field("query", "La consulta no puede estar vacía.");
    // 502 Provider with EMBEDDING_FAILED, the same code the document path uses when embedding
    // fails.
    case E::EmbeddingFailed:
      return rag_route_errors_local::make(502, ApiErrorType::Provider,
                                          rag_route_errors_local::kEmbeddingFailed,
                                          "El provider de embeddings falló.");
    // 503 VECTOR_INDEX_FAILED, shared with document indexing failures.
    case E::VectorSearchRejected:
      return rag_route_errors_local::make(503, ApiErrorType::ServiceUnavailable,
                                          rag_route_errors_local::kVectorIndexFailed,
                                          "Backend vectorial rechazó la búsqueda.");
    case E::StoreUnavailable:
      return ApiError::service_unavailable();
  }
  // As in the other mappings, reached only for a value outside the enum's enumerators.
  std::unreachable();
}

}  // namespace kestro::api
