/*
 * Approves or rejects a proposal in four steps: check the comment, read the proposal, update it
 * through decide_if_pending, then append an audit entry. The read gives early NotFound or
 * ProposalAlreadyDecided answers. The conditional update settles races between decisions, and a
 * second find after a lost update tells which of those two errors to return.
 */
#include "application/usecases/admin/oracle/proposal_decision.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/ports/audit_log_repo.hpp"
#include "application/usecases/admin/admin_error_mapping.hpp"
#include "application/usecases/admin/fail_soft_events.hpp"
#include "common/json_text.hpp"
#include "common/unicode.hpp"

namespace kestro::app {
namespace proposal_decision_local {
namespace {

// Records the comment as received, untrimmed; for example, comment "ok" gives
// {"comment":"ok","status":...} with the status text.
std::string decision_audit_value(const std::string& comment, domain::ProposalStatus status) {
  std::string out = "{\"comment\":";
  common::append_json_string(out, comment);
  out += ",\"status\":";
  common::append_json_string(out, status.text());
  out.push_back('}');
  return out;
}

// Any status other than Approved maps to the rejected action; the caller only passes Approved or
// Rejected.
std::string_view decision_action(domain::ProposalStatus status) {
  return status == domain::ProposalStatus::Approved ? "oracle_proposal.approved"
                                                    : "oracle_proposal.rejected";
}

}  // namespace
}  // namespace proposal_decision_local

Awaitable<std::expected<CatalogProposal, OracleAdminError>> decide_catalog_proposal(
    ProposalDecisionPorts ports, AdminActorContext actor, domain::CatalogProposalId proposal_id,
    ProposalDecision decision, std::string comment, domain::Timestamp now) {
  // Counts bytes after trimming, so "  abc  " counts 3. The trimmed form is used only for the
  // checks, and the comment itself is not changed.
  const std::size_t comment_bytes = common::trim_white_space(comment).size();
  if (comment_bytes == 0) co_return std::unexpected(OracleAdminError::comment_required());
  if (comment_bytes > kMaxDecisionCommentBytes) {
    co_return std::unexpected(OracleAdminError::comment_too_long());
  }

  auto found = co_await ports.proposals->find(actor.organization_id, proposal_id);
  // The outer error is a store failure; an empty optional means this organization has no such
  // proposal.
  if (!found) co_return std::unexpected(admin_error_from_repository<OracleAdminError>(found.error()));
  if (!*found) co_return std::unexpected(OracleAdminError::not_found());
  if ((*found)->status != domain::ProposalStatus::Pending) {
    co_return std::unexpected(OracleAdminError::proposal_already_decided());
  }

  // Any decision other than Approve becomes Rejected.
  const domain::ProposalStatus status = decision == ProposalDecision::Approve
                                            ? domain::ProposalStatus::Approved
                                            : domain::ProposalStatus::Rejected;
  // An empty optional means no row was updated; the second find below explains why.
  auto decided = co_await ports.proposals->decide_if_pending(actor.organization_id, proposal_id,
                                                             status, actor.user_id, now);
  if (!decided) {
    co_return std::unexpected(admin_error_from_repository<OracleAdminError>(decided.error()));
  }
  if (!*decided) {
    // Another decision got there between the read and the update, or the proposal is gone.
    auto still_there = co_await ports.proposals->find(actor.organization_id, proposal_id);
    if (!still_there) {
      co_return std::unexpected(
          admin_error_from_repository<OracleAdminError>(still_there.error()));
    }
    // The proposal vanished after the first read, so NotFound wins over ProposalAlreadyDecided.
    if (!*still_there) co_return std::unexpected(OracleAdminError::not_found());
    co_return std::unexpected(OracleAdminError::proposal_already_decided());
  }

  const std::string_view action = proposal_decision_local::decision_action(status);
  NewAuditLogEntry entry{
      .organization_id = actor.organization_id,
      .actor_principal_id = actor.user_id.str(),
      .actor_type = domain::AuditActorType::User,
      .action = std::string(action),
      .resource_type = "catalog_change_proposal",
      .resource_id = proposal_id.str(),
      .request_id = actor.request_id,
      .previous_value = std::nullopt,
      .new_value = proposal_decision_local::decision_audit_value(comment, status)};
  auto appended = co_await ports.audit->append(std::move(entry));
  // An audit failure is only logged, and the stored decision is still returned.
  if (!appended) log_oracle_proposal_audit_failure(appended.error(), action);

  // Unwraps both the expected and the optional, which the checks above have proven full.
  co_return std::move(**decided);
}

}  // namespace kestro::app
