/*
 * Persists catalog change proposals in kestro.catalog_change_proposals and reads them back through
 * one column list that decode_catalog_proposal turns into app::CatalogProposal. Lookups and
 * decisions go through query_optional and the local decode_optional, so a missing row, or one in
 * another organization, yields an empty optional instead of an error. Decisions either overwrite
 * the status unconditionally (decide) or only while the row is still pending (decide_if_pending).
 * expire_pending moves every pending proposal of an organization to expired and returns how many
 * changed. list pages newest first with a keyset cursor on (created_at, id).
 */
#include "infra/repos/pg_catalog_proposal_repo.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/oracle_row_reads.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace rows = oracle_rows;

namespace pg_catalog_proposal_repo_local {
namespace {

// diff is cast to text so the decoder reads the JSON as a plain string; kInsert turns it back with
// $5::jsonb.
#define KESTRO_PROPOSAL_COLUMNS                                                           \
  "id, organization_id, oracle_event_id, summary, diff::text AS diff, status, decided_by, " \
  "decided_at, created_at, updated_at"

// Has no organization condition, so find_by_id reaches a proposal of any organization.
constexpr pg::Statement kFindById{
    .name = "catalog_proposal_find_by_id",
    .sql = "SELECT " KESTRO_PROPOSAL_COLUMNS
           " FROM kestro.catalog_change_proposals WHERE id = $1"};

// The id is $1 and the organization is $2; find passes its arguments in that order.
constexpr pg::Statement kFind{
    .name = "catalog_proposal_find",
    .sql = "SELECT " KESTRO_PROPOSAL_COLUMNS
           " FROM kestro.catalog_change_proposals WHERE id = $1 AND organization_id = $2"};

constexpr pg::Statement kInsert{
    .name = "catalog_proposal_insert",
    .sql = "INSERT INTO kestro.catalog_change_proposals "
           "(id, organization_id, oracle_event_id, summary, diff) "
           "VALUES ($1, $2, $3, $4, $5::jsonb) RETURNING " KESTRO_PROPOSAL_COLUMNS};

// No status condition: an already decided proposal is overwritten too. decided_at is the caller's
// time, while updated_at takes the database clock.
constexpr pg::Statement kDecide{
    .name = "catalog_proposal_decide",
    .sql = "UPDATE kestro.catalog_change_proposals "
           "SET status = $1, decided_by = $2, decided_at = $3, updated_at = now() "
           "WHERE id = $4 AND organization_id = $5 RETURNING " KESTRO_PROPOSAL_COLUMNS};

// The status condition makes the decision one atomic step: of two racing decisions the second
// finds the row no longer pending and changes nothing.
constexpr pg::Statement kDecideIfPending{
    .name = "catalog_proposal_decide_if_pending",
    .sql = "UPDATE kestro.catalog_change_proposals "
           "SET status = $1, decided_by = $2, decided_at = $3, updated_at = now() "
           "WHERE id = $4 AND organization_id = $5 AND status = 'pending' "
           "RETURNING " KESTRO_PROPOSAL_COLUMNS};

// Sets neither decided_by nor decided_at, only status and updated_at.
constexpr pg::Statement kExpirePending{
    .name = "catalog_proposal_expire_pending",
    .sql = "UPDATE kestro.catalog_change_proposals SET status = 'expired', updated_at = now() "
           "WHERE organization_id = $1 AND status = 'pending'"};

// The cursor is the cursor proposal's (created_at, id) within the organization, the listing
// order; the id comparison stays only for a cursor that names none of its proposals.
constexpr pg::Statement kList{
    .name = "catalog_proposal_list",
    .sql = "WITH cursor_proposal AS (SELECT created_at FROM kestro.catalog_change_proposals "
           "WHERE organization_id = $1 AND id = $2) "
           "SELECT " KESTRO_PROPOSAL_COLUMNS
           " FROM kestro.catalog_change_proposals "
           "WHERE organization_id = $1 "
           "AND ($2::text IS NULL "
           "OR (created_at, id) < ((SELECT created_at FROM cursor_proposal), $2) "
           "OR (NOT EXISTS (SELECT 1 FROM cursor_proposal) AND id < $2)) "
           "AND ($3::text IS NULL OR status = $3) "
           "ORDER BY created_at DESC, id DESC LIMIT $4"};

#undef KESTRO_PROPOSAL_COLUMNS

using ProposalResult = std::expected<std::optional<app::CatalogProposal>, app::RepositoryError>;

// Three outcomes: a database failure mapped to a RepositoryError, no row giving an empty optional
// with no error, or the row decoded with any decode error passed through.
ProposalResult decode_optional(const std::expected<std::optional<pg::Row>, pg::DbFailure>& row) {
  if (!row) return std::unexpected(map_database_error(row.error()));
  if (!*row) return std::nullopt;
  auto proposal = decode_catalog_proposal(**row);
  if (!proposal) return std::unexpected(std::move(proposal.error()));
  return std::move(*proposal);
}

}  // namespace
}  // namespace pg_catalog_proposal_repo_local

// Each value is first read as a column, then ids and status are parsed in a separate step labelled
// with a suffix such as "prefix" or "enum", so a failure tells whether the column or its parse
// went wrong.
std::expected<app::CatalogProposal, app::RepositoryError> decode_catalog_proposal(
    const pg::Row& row) {
  using OptionalText = std::optional<std::string>;
  auto id_text = rows::column<std::string>(row, "id", "catalog_change_proposals.id");
  if (!id_text) return std::unexpected(std::move(id_text.error()));
  auto id = rows::id<domain::CatalogProposalId>(std::move(*id_text),
                                                "catalog_change_proposals.id prefix");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org_text =
      rows::column<std::string>(row, "organization_id", "catalog_change_proposals.organization_id");
  if (!org_text) return std::unexpected(std::move(org_text.error()));
  auto org = rows::id<domain::OrgId>(std::move(*org_text), "catalog_change_proposals.org prefix");
  if (!org) return std::unexpected(std::move(org.error()));
  // oracle_event_id and decided_by are nullable: NULL stays nullopt, but a present value that
  // fails to parse fails the whole row.
  auto event_text = rows::column<OptionalText>(row, "oracle_event_id",
                                               "catalog_change_proposals.oracle_event_id");
  if (!event_text) return std::unexpected(std::move(event_text.error()));
  std::optional<domain::OracleEventId> event;
  if (*event_text) {
    auto parsed = rows::id<domain::OracleEventId>(
        std::move(**event_text), "catalog_change_proposals.oracle_event_id prefix");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    event = std::move(*parsed);
  }
  auto status_text = rows::column<std::string>(row, "status", "catalog_change_proposals.status");
  if (!status_text) return std::unexpected(std::move(status_text.error()));
  // The status text must be a word domain::ProposalStatus knows; any other stored value fails the
  // row.
  auto status =
      rows::word<domain::ProposalStatus>(*status_text, "catalog_change_proposals.status enum");
  if (!status) return std::unexpected(std::move(status.error()));
  auto decider_text =
      rows::column<OptionalText>(row, "decided_by", "catalog_change_proposals.decided_by");
  if (!decider_text) return std::unexpected(std::move(decider_text.error()));
  std::optional<domain::UserId> decider;
  if (*decider_text) {
    auto parsed = rows::id<domain::UserId>(std::move(**decider_text),
                                           "catalog_change_proposals.decided_by prefix");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    decider = std::move(*parsed);
  }
  // Read after the identifiers though listed before them in the select list; columns are read by
  // name, so the order of these reads does not matter.
  auto diff = rows::column<std::string>(row, "diff", "catalog_change_proposals.diff");
  if (!diff) return std::unexpected(std::move(diff.error()));
  auto summary = rows::column<std::string>(row, "summary", "catalog_change_proposals.summary");
  if (!summary) return std::unexpected(std::move(summary.error()));
  // decided_at is NULL until a decision sets it.
  auto decided_at =
      rows::optional_time(row, "decided_at", "catalog_change_proposals.decided_at");
  if (!decided_at) return std::unexpected(std::move(decided_at.error()));
  auto created_at = rows::time(row, "created_at", "catalog_change_proposals.created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = rows::time(row, "updated_at", "catalog_change_proposals.updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return app::CatalogProposal{.id = std::move(*id),
                              .organization_id = std::move(*org),
                              .oracle_event_id = std::move(event),
                              .summary = std::move(*summary),
                              .diff = std::move(*diff),
                              .status = *status,
                              .decided_by = std::move(decider),
                              .decided_at = *decided_at,
                              .created_at = *created_at,
                              .updated_at = *updated_at};
}

auto PgCatalogProposalRepo::find_by_id(domain::CatalogProposalId id)
    -> app::Awaitable<FindResult> {
  // Binds only the id; the row is returned whatever its organization.
  auto row = co_await pool_.query_optional(pg_catalog_proposal_repo_local::kFindById, id);
  co_return pg_catalog_proposal_repo_local::decode_optional(row);
}

auto PgCatalogProposalRepo::find(domain::OrgId organization_id, domain::CatalogProposalId id)
    -> app::Awaitable<FindResult> {
  // The id goes first and the organization second, matching $1 and $2 of kFind.
  auto row =
      co_await pool_.query_optional(pg_catalog_proposal_repo_local::kFind, id, organization_id);
  co_return pg_catalog_proposal_repo_local::decode_optional(row);
}

auto PgCatalogProposalRepo::insert(app::NewCatalogProposal proposal)
    -> app::Awaitable<InsertResult> {
  // The id is generated here and bound as $1; the stored row comes back through RETURNING.
  auto id = domain::CatalogProposalId::new_id();
  auto row = co_await pool_.query_one(pg_catalog_proposal_repo_local::kInsert, id,
                                      proposal.organization_id, proposal.oracle_event_id,
                                      proposal.summary, proposal.diff);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_catalog_proposal(*row);
}

auto PgCatalogProposalRepo::decide(domain::OrgId organization_id, domain::CatalogProposalId id,
                                   domain::ProposalStatus status, domain::UserId decided_by,
                                   domain::Timestamp decided_at) -> app::Awaitable<FindResult> {
  // Status is sent as its text form; an empty result means no proposal with that id exists in that
  // organization.
  auto row = co_await pool_.query_optional(pg_catalog_proposal_repo_local::kDecide, status.text(),
                                           decided_by, decided_at, id, organization_id);
  co_return pg_catalog_proposal_repo_local::decode_optional(row);
}

auto PgCatalogProposalRepo::decide_if_pending(domain::OrgId organization_id,
                                              domain::CatalogProposalId id,
                                              domain::ProposalStatus status,
                                              domain::UserId decided_by,
                                              domain::Timestamp decided_at)
    -> app::Awaitable<FindResult> {
  // An empty result means either no such proposal in the organization or one that is no longer
  // pending; this result alone does not tell the two apart.
  auto row =
      co_await pool_.query_optional(pg_catalog_proposal_repo_local::kDecideIfPending, status.text(),
                                    decided_by, decided_at, id, organization_id);
  co_return pg_catalog_proposal_repo_local::decode_optional(row);
}

auto PgCatalogProposalRepo::expire_pending(domain::OrgId organization_id)
    -> app::Awaitable<CountResult> {
  // Returns the count execute reports, which is zero when nothing was pending.
  auto changed =
      co_await pool_.execute(pg_catalog_proposal_repo_local::kExpirePending, organization_id);
  if (!changed) co_return std::unexpected(map_database_error(changed.error()));
  co_return *changed;
}

auto PgCatalogProposalRepo::list(domain::OrgId organization_id, app::CatalogProposalQuery query)
    -> app::Awaitable<ListResult> {
  // The requested page size passes through clamp_page_limit before it is bound as $4.
  const std::int64_t limit = clamp_page_limit(query.limit);
  std::optional<std::string> status;
  // With no status filter the optional stays empty, and kList's $3::text IS NULL branch is what
  // admits every status.
  if (query.status) status.emplace(query.status->text());
  // Example: if after names a proposal created at T with id P, the page holds rows created before
  // T, or at T with an id below P, newest first. If after names no proposal in the organization,
  // the subquery is empty, the row comparison yields NULL, and only id < after filters.
  auto found = co_await pool_.query(pg_catalog_proposal_repo_local::kList, organization_id,
                                    query.after, status, limit);
  if (!found) co_return std::unexpected(map_database_error(found.error()));
  co_return decode_rows(*found, decode_catalog_proposal);
}

}  // namespace kestro::infra
