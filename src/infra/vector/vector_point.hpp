#pragma once

// How a chunk becomes a point of the vector index: its id, vector and payload.

#include <string>
#include <string_view>

#include "application/ports/vector_store.hpp"
#include "infra/vector/qdrant_types.hpp"

namespace kestro::infra {

// The point id of a chunk: BLAKE3 of the four identifiers, each preceded by its byte length as
// an 8-byte big-endian integer (so concatenations that coincide still differ), the first 16
// bytes marked as a version-5, RFC 4122-variant UUID, in lower-case 8-4-4-4-12 text. The same
// identifiers always give the same id.
std::string point_identifier(std::string_view organization_id,
                             std::string_view knowledge_space_id, std::string_view document_id,
                             std::string_view chunk_id);

// The point the store writes for `point`: its identifier, the vector unchanged, and the eight
// payload keys (organization_id, knowledge_space_id, document_id, chunk_id, content, title as
// null when absent, document_status, document_deleted). The caller's `key` is not used.
QdrantPoint build_vector_point(app::VectorPoint point);

}  // namespace kestro::infra
