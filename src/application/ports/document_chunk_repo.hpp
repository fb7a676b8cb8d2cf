#pragma once

// The chunks of knowledge documents and the references of their vector points.
// PgDocumentChunkRepo in production, FakeDocumentChunkRepo in tests. Chunks are hard-deleted;
// every operation is scoped to one organization.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/ids.hpp"
#include "domain/knowledge.hpp"

namespace kestro::app {

// The repository makes the id; the vector reference starts NULL and the metadata {}.
struct NewDocumentChunk {
  domain::OrgId organization_id;
  domain::DocumentId document_id;
  domain::KnowledgeSpaceId knowledge_space_id;
  std::int32_t chunk_index = 0;
  std::string content;
  std::int32_t token_count = 0;
};

// A chunk and the id of the point that now indexes it.
struct ChunkVectorPoint {
  domain::DocumentChunkId chunk_id;
  std::string vector_point_id;
};

class DocumentChunkRepo {
 public:
  using FindResult = std::expected<std::optional<domain::DocumentChunk>, RepositoryError>;
  using ChunkResult = std::expected<domain::DocumentChunk, RepositoryError>;
  using ListResult = std::expected<std::vector<domain::DocumentChunk>, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;
  using CountResult = std::expected<std::uint64_t, RepositoryError>;

  virtual ~DocumentChunkRepo() = default;

  // The organization's chunk with that id, or nullopt.
  virtual Awaitable<FindResult> find(domain::OrgId organization_id,
                                     domain::DocumentChunkId id) = 0;
  // UniqueViolation "document_chunks_doc_index_uidx" when the document has that index already.
  virtual Awaitable<ChunkResult> insert(NewDocumentChunk chunk) = 0;
  // Every chunk of the document, by ascending index.
  virtual Awaitable<ListResult> list_by_document(domain::OrgId organization_id,
                                                 domain::DocumentId document_id) = 0;
  // NotFound when the organization has no chunk with that id.
  virtual Awaitable<DoneResult> set_vector_point(domain::OrgId organization_id,
                                                 domain::DocumentChunkId id,
                                                 std::string vector_point_id) = 0;
  // All chunks in one statement, or none (a repeated index fails the whole batch); returned by
  // ascending index. NotFound, with nothing stored, when a chunk's document or that document's
  // space is no longer live (deleted, or deleted while this ran): a delete never leaves chunks
  // written after it. An empty list returns at once without touching the database.
  virtual Awaitable<ListResult> insert_many(std::vector<NewDocumentChunk> chunks) = 0;
  // All references in one statement; pairs naming no chunk of the organization are skipped. An
  // empty list succeeds without touching the database.
  virtual Awaitable<DoneResult> set_vector_points(domain::OrgId organization_id,
                                                  std::vector<ChunkVectorPoint> points) = 0;
  // Deletes the document's chunks; the number deleted (0 when it had none).
  virtual Awaitable<CountResult> delete_by_document(domain::OrgId organization_id,
                                                    domain::DocumentId document_id) = 0;
  // Deletes every chunk of the organization's space, so a deleted space leaves none behind; the
  // number deleted.
  virtual Awaitable<CountResult> delete_by_knowledge_space(
      domain::OrgId organization_id, domain::KnowledgeSpaceId knowledge_space_id) = 0;
};

}  // namespace kestro::app
