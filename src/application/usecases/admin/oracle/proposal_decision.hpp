#pragma once

// Approving or rejecting one pending catalog change proposal of the caller's organization. A
// decision changes only the proposal (status, decider, decision time), never providers or
// models, and is recorded in the audit log.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/catalog_proposal_repo.hpp"
#include "application/usecases/admin/actor_context.hpp"
#include "application/usecases/admin/oracle/oracle_admin_error.hpp"
#include "domain/time.hpp"

namespace kestro::app {

class AuditLogRepo;

enum class ProposalDecision : std::uint8_t { Approve, Reject };

// Longest comment, in bytes once trimmed.
inline constexpr std::size_t kMaxDecisionCommentBytes = 2000;

struct ProposalDecisionPorts {
  std::shared_ptr<CatalogProposalRepo> proposals;
  std::shared_ptr<AuditLogRepo> audit;
};

// CommentRequired or CommentTooLong when the comment, trimmed of white space, is empty or longer
// than 2000 bytes; nothing else is checked first. Then NotFound when the organization has no such
// proposal, ProposalAlreadyDecided when it is not pending, Backend when the store fails. The
// update happens only while the proposal is still pending, so of two racing decisions one wins
// and the other gets ProposalAlreadyDecided; only the winner writes its audit entry (fail-soft),
// which keeps the comment exactly as received.
Awaitable<std::expected<CatalogProposal, OracleAdminError>> decide_catalog_proposal(
    ProposalDecisionPorts ports, AdminActorContext actor, domain::CatalogProposalId proposal_id,
    ProposalDecision decision, std::string comment, domain::Timestamp now);

}  // namespace kestro::app
