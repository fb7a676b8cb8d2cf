#pragma once

// Documents uploaded into knowledge spaces. PgDocumentRepo in production, FakeDocumentRepo in
// tests. Reads and updates touch live (not deleted) rows only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/knowledge.hpp"

namespace kestro::app {

// A new document; the caller makes its id. Status, metadata and times take their defaults.
struct NewDocument {
  domain::DocumentId id;
  domain::OrgId organization_id;
  domain::KnowledgeSpaceId knowledge_space_id;
  std::string title;
  std::optional<std::string> source_uri{};
  std::string storage_uri;
  std::string mime_type;
  std::int64_t size_bytes = 0;
  std::string content_sha256;
};

struct DocumentQuery {
  domain::KnowledgeSpaceId knowledge_space_id;
  domain::OrgId organization_id;
  std::optional<domain::DocumentId> after{};  // cursor: documents with a lower id
  std::optional<domain::DocumentStatus> status{};
  std::uint32_t limit = 50;
};

class DocumentRepo {
 public:
  using FindResult = std::expected<std::optional<domain::Document>, RepositoryError>;
  using DocumentResult = std::expected<domain::Document, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;
  using ListResult = std::expected<std::vector<domain::Document>, RepositoryError>;
  using IdsResult = std::expected<std::vector<std::string>, RepositoryError>;

  virtual ~DocumentRepo() = default;

  virtual Awaitable<FindResult> find_by_id(domain::DocumentId id) = 0;
  // The organization's live document with that id, or nullopt.
  virtual Awaitable<FindResult> find(domain::OrgId organization_id, domain::DocumentId id) = 0;
  // UniqueViolation "documents_ks_sha_uidx" when the space already holds the same content;
  // NotFound, with nothing stored, when the space is deleted (perhaps since the caller looked).
  virtual Awaitable<DocumentResult> insert(NewDocument document) = 0;
  // Sets the status and the error message (nullopt clears it); moving to "ready" also stamps the
  // indexing time. Returns the updated document, or nullopt when no live row matched. A status of
  // an ingestion run ("extracting" to "ready") also needs the document's space live: nothing is
  // indexed into a deleted space.
  virtual Awaitable<FindResult> update_status(domain::OrgId organization_id,
                                              domain::DocumentId id,
                                              domain::DocumentStatus status,
                                              std::optional<std::string> error_message) = 0;
  // Moves a live document that may be ingested ("uploaded", "ready" or "error") to "extracting"
  // and clears its error message, in one conditional statement, so two runs never ingest one
  // document at once. The claimed document, or nullopt when no such row matched.
  virtual Awaitable<FindResult> claim_for_ingestion(domain::OrgId organization_id,
                                                    domain::DocumentId id) = 0;
  // Marks the document deleted; NotFound when no live row matched.
  virtual Awaitable<DoneResult> soft_delete(domain::OrgId organization_id,
                                            domain::DocumentId id) = 0;
  // One page of a space's documents by descending id.
  virtual Awaitable<ListResult> list(DocumentQuery query) = 0;
  // Of `ids`, those that name a live document of the organization, in no particular order; texts
  // that are no document id name nothing. An empty list returns at once without a query.
  virtual Awaitable<IdsResult> live_ids(domain::OrgId organization_id,
                                        std::vector<std::string> ids) = 0;
};

}  // namespace kestro::app
