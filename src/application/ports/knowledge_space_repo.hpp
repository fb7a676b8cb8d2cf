#pragma once

// Knowledge spaces. PgKnowledgeSpaceRepo in production, FakeKnowledgeSpaceRepo in tests. Every
// operation touches live (not deleted) spaces only; names are unique per organization without
// regard to letter case, collection names across the whole store.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/field_patch.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/knowledge.hpp"

namespace kestro::app {

// The repository makes the id; the status starts "active".
struct NewKnowledgeSpace {
  domain::OrgId organization_id;
  std::string name;
  std::optional<std::string> description{};
  std::optional<domain::ModelId> embedding_model_id{};
  std::string vector_collection;
  // A JSON object; nullopt stores {"type":"recursive","chunk_size":1000,"overlap":150}.
  std::optional<std::string> chunk_strategy_json{};
};

// Absent fields keep the stored value. The vector collection never changes.
struct KnowledgeSpacePatch {
  std::optional<std::string> name{};
  FieldPatch<std::string> description{};
  FieldPatch<domain::ModelId> embedding_model_id{};
  std::optional<domain::KnowledgeSpaceStatus> status{};
  std::optional<std::string> chunk_strategy_json{};  // replaces the whole object
};

class KnowledgeSpaceRepo {
 public:
  using FindResult = std::expected<std::optional<domain::KnowledgeSpace>, RepositoryError>;
  using SpaceResult = std::expected<domain::KnowledgeSpace, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;
  using ListResult = std::expected<std::vector<domain::KnowledgeSpace>, RepositoryError>;

  virtual ~KnowledgeSpaceRepo() = default;

  // The live space with that id, whatever its organization, or nullopt.
  virtual Awaitable<FindResult> find_by_id(domain::KnowledgeSpaceId id) = 0;
  // The organization's live space with that id, or nullopt. Disabled spaces are returned too.
  virtual Awaitable<FindResult> find(domain::OrgId organization_id,
                                     domain::KnowledgeSpaceId id) = 0;
  // UniqueViolation "knowledge_spaces_org_name_uidx" for a name live in the organization (any
  // letter case), "unknown_unique" for a collection name live anywhere; Backend for a missing
  // organization or model, or a strategy that is not a JSON object.
  virtual Awaitable<SpaceResult> insert(NewKnowledgeSpace space) = 0;
  // Applies the patch; nullopt when no live space of the organization matched. Same conflicts as
  // insert for the name.
  virtual Awaitable<FindResult> update(domain::OrgId organization_id, domain::KnowledgeSpaceId id,
                                       KnowledgeSpacePatch patch) = 0;
  // Marks the space deleted, freeing its name and collection name; NotFound when no live space
  // of the organization matched.
  virtual Awaitable<DoneResult> soft_delete(domain::OrgId organization_id,
                                            domain::KnowledgeSpaceId id) = 0;
  // One page by descending id, below `after` when given; the limit is clamped to 1..200.
  virtual Awaitable<ListResult> list(domain::OrgId organization_id,
                                     std::optional<domain::KnowledgeSpaceId> after,
                                     std::uint32_t limit) = 0;
};

}  // namespace kestro::app
