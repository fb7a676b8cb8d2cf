#pragma once

// Catalog change proposals of an organization: what a catalog sync proposes, waiting for an
// administrator's decision. PgCatalogProposalRepo in production, FakeCatalogProposalRepo in tests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::app {

struct CatalogProposal {
  domain::CatalogProposalId id;
  domain::OrgId organization_id;
  std::optional<domain::OracleEventId> oracle_event_id{};
  std::string summary;
  std::string diff;  // JSON text as the database prints it
  domain::ProposalStatus status = domain::ProposalStatus::Pending;
  std::optional<domain::UserId> decided_by{};
  std::optional<domain::Timestamp> decided_at{};
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};

  friend bool operator==(const CatalogProposal&, const CatalogProposal&) = default;
};

struct NewCatalogProposal {
  domain::OrgId organization_id;
  std::optional<domain::OracleEventId> oracle_event_id{};
  std::string summary;
  std::string diff;  // one serialized JSON value

  friend bool operator==(const NewCatalogProposal&, const NewCatalogProposal&) = default;
};

struct CatalogProposalQuery {
  std::optional<domain::CatalogProposalId> after{};  // the last proposal of the previous page
  std::optional<domain::ProposalStatus> status{};
  std::uint32_t limit = 200;  // clamped to 1..200 by the repository
};

class CatalogProposalRepo {
 public:
  using FindResult = std::expected<std::optional<CatalogProposal>, RepositoryError>;
  using InsertResult = std::expected<CatalogProposal, RepositoryError>;
  using CountResult = std::expected<std::uint64_t, RepositoryError>;
  using ListResult = std::expected<std::vector<CatalogProposal>, RepositoryError>;

  virtual ~CatalogProposalRepo() = default;

  // The proposal with that id in any organization, or nullopt. Reads only.
  virtual Awaitable<FindResult> find_by_id(domain::CatalogProposalId id) = 0;
  // The organization's proposal with that id, or nullopt (also for another organization's).
  virtual Awaitable<FindResult> find(domain::OrgId organization_id,
                                     domain::CatalogProposalId id) = 0;
  // Stores a pending proposal under a fresh id. Unknown organization or event ids fail.
  virtual Awaitable<InsertResult> insert(NewCatalogProposal proposal) = 0;
  // Sets status, decider and decision time whatever the current status; nullopt when the
  // organization has no such proposal.
  virtual Awaitable<FindResult> decide(domain::OrgId organization_id, domain::CatalogProposalId id,
                                       domain::ProposalStatus status, domain::UserId decided_by,
                                       domain::Timestamp decided_at) = 0;
  // The same, but only while the proposal is still pending, in one statement: of two racing
  // decisions exactly one changes the row. nullopt when nothing changed (no such proposal in the
  // organization, or it is no longer pending).
  virtual Awaitable<FindResult> decide_if_pending(domain::OrgId organization_id,
                                                  domain::CatalogProposalId id,
                                                  domain::ProposalStatus status,
                                                  domain::UserId decided_by,
                                                  domain::Timestamp decided_at) = 0;
  // Moves every pending proposal of the organization to expired; returns how many changed.
  virtual Awaitable<CountResult> expire_pending(domain::OrgId organization_id) = 0;
  // At most `limit` of the organization's proposals, newest first (created_at, then id, both
  // descending). With `after`, the proposals listed after that one; when it names no proposal of
  // the organization, those whose id sorts below it.
  virtual Awaitable<ListResult> list(domain::OrgId organization_id,
                                     CatalogProposalQuery query) = 0;
};

}  // namespace kestro::app
