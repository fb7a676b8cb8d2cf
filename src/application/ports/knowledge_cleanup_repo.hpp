#pragma once

// What deleted knowledge spaces and documents still leave behind. A delete marks the row first;
// the vector points, chunk rows and stored bytes go afterwards, and a row is marked cleaned up
// once all three are gone and no ingestion run can still add to them. PgKnowledgeCleanupRepo in
// production. Works across organizations.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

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
  using TimeResult = std::expected<domain::Timestamp, RepositoryError>;
  using MarkResult = std::expected<bool, RepositoryError>;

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
  // The database's clock: a cleanup reads it before it removes anything and hands it to its mark.
  virtual Awaitable<TimeResult> current_time() = 0;
  // Marks a deleted space, or document, cleaned up, unless an ingestion run of one of its
  // documents (of the document) is still pending or running, or changed its job at or after
  // `cleanup_started`. Such a run writes its chunks and points before it ends its job, possibly
  // after the cleanup removed what was there, so the row is left pending for the sweep: false.
  // True otherwise; marking again, or a row that is not deleted, changes nothing.
  virtual Awaitable<MarkResult> mark_space_cleaned(domain::OrgId organization_id,
                                                   domain::KnowledgeSpaceId id,
                                                   domain::Timestamp cleanup_started) = 0;
  virtual Awaitable<MarkResult> mark_document_cleaned(domain::OrgId organization_id,
                                                      domain::DocumentId id,
                                                      domain::Timestamp cleanup_started) = 0;
};

}  // namespace kestro::app
