#pragma once

// What deleted knowledge spaces and documents still leave behind. A delete marks the row first;
// the vector points, chunk rows and stored bytes go afterwards, and a row is marked cleaned up
// once all three are gone. PgKnowledgeCleanupRepo in production. Works across organizations.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/ids.hpp"

namespace kestro::app {

// A deleted space and the collection its points live in.
struct DeletedKnowledgeSpace {
  domain::OrgId organization_id;
  domain::KnowledgeSpaceId knowledge_space_id;
  std::string vector_collection;

  friend bool operator==(const DeletedKnowledgeSpace&, const DeletedKnowledgeSpace&) = default;
};

// A deleted document, its space and the collection of that space (deleted or not).
struct DeletedDocument {
  domain::OrgId organization_id;
  domain::KnowledgeSpaceId knowledge_space_id;
  domain::DocumentId document_id;
  std::string vector_collection;

  friend bool operator==(const DeletedDocument&, const DeletedDocument&) = default;
};

class KnowledgeCleanupRepo {
 public:
  using SpacesResult = std::expected<std::vector<DeletedKnowledgeSpace>, RepositoryError>;
  using DocumentsResult = std::expected<std::vector<DeletedDocument>, RepositoryError>;
  using IdsResult = std::expected<std::vector<domain::DocumentId>, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;

  virtual ~KnowledgeCleanupRepo() = default;

  // Deleted spaces not yet cleaned up, by ascending id above `after` when given; at most `limit`
  // (clamped to 1..200). Reads only.
  virtual Awaitable<SpacesResult> pending_spaces(std::optional<domain::KnowledgeSpaceId> after,
                                                 std::uint32_t limit) = 0;
  // The same for deleted documents.
  virtual Awaitable<DocumentsResult> pending_documents(std::optional<domain::DocumentId> after,
                                                       std::uint32_t limit) = 0;
  // Every document of the space, live or deleted: the bytes a deleted space may leave.
  virtual Awaitable<IdsResult> space_document_ids(domain::OrgId organization_id,
                                                  domain::KnowledgeSpaceId id) = 0;
  // Marks a deleted space, or document, cleaned up; marking again, or a row that is not deleted,
  // changes nothing and succeeds.
  virtual Awaitable<DoneResult> mark_space_cleaned(domain::OrgId organization_id,
                                                   domain::KnowledgeSpaceId id) = 0;
  virtual Awaitable<DoneResult> mark_document_cleaned(domain::OrgId organization_id,
                                                      domain::DocumentId id) = 0;
};

}  // namespace kestro::app
