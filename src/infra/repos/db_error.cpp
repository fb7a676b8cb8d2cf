/*
 * Turns a pg::DbFailure into exactly one RepositoryError. Missing rows become not-found, and
 * unique violations are narrowed to a name from a fixed sorted list of constraints. Other server
 * errors keep only their SQLSTATE. Client-side failures get a fixed text and an origin, while
 * their detailed message goes only to a debug log. The column helpers at the end read through
 * get_column, so their read failures take the same path.
 */
#include "infra/repos/db_error.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "logging/log.hpp"

namespace kestro::infra {
namespace db_error_local {
namespace {

using Kind = pg::DbFailure::Kind;

// The standard SQLSTATE Postgres reports for a unique violation, compared as text against
// failure.sqlstate.
constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kUnknownUnique = "unknown_unique";

// Sorted, for binary search.
constexpr auto kKnownUniqueConstraints = std::to_array<std::string_view>({
    "api_keys_pkey",
    "api_keys_prefix_uidx",
    "audit_logs_pkey",
    "budget_accounting_events_pkey",
    "budget_usage_pkey",
    "budgets_pkey",
    "catalog_change_proposals_pkey",
    "catalog_snapshots_pkey",
    "catalog_snapshots_version_uidx",
    "conversation_messages_pkey",
    "conversation_messages_seq_uidx",
    "conversations_pkey",
    "document_chunks_doc_index_uidx",
    "document_chunks_pkey",
    "documents_ks_sha_uidx",
    "documents_pkey",
    "embedding_jobs_pkey",
    "instance_financial_cap_usage_pkey",
    "instance_financial_caps_one_active_uidx",
    "instance_financial_caps_pkey",
    "knowledge_spaces_org_name_uidx",
    "knowledge_spaces_pkey",
    "oracle_events_pkey",
    "organization_members_owner_uidx",
    "organization_members_pkey",
    "organizations_pkey",
    "organizations_slug_uidx",
    "provider_credentials_pkey",
    "providers_org_name_uidx",
    "providers_pkey",
    "security_events_pkey",
    "security_policies_pkey",
    "security_rules_org_family_name_uidx",
    "security_rules_pkey",
    "usage_records_pkey",
    "usage_records_request_uidx",
    "user_capability_overrides_org_user_cap_uidx",
    "user_mfa_org_user_uidx",
    "user_mfa_pkey",
    "user_sessions_access_token_hash_uidx",
    "user_sessions_pkey",
    "user_sessions_refresh_token_hash_uidx",
    "users_org_email_uidx",
    "users_pkey",
});
// Adding or removing a name means changing this count too, and a new name must go in its byte-wise
// sorted place or sorted_and_unique fails the build.
static_assert(kKnownUniqueConstraints.size() == 44);

// Checked at compile time because std::binary_search in is_known_unique_constraint gives wrong
// answers on unsorted input; the strict < also refuses a name listed twice.
constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < kKnownUniqueConstraints.size(); ++i) {
    if (!(kKnownUniqueConstraints[i - 1] < kKnownUniqueConstraints[i])) return false;
  }
  return true;
}
static_assert(sorted_and_unique());

// Only client kinds reach here, because map_database_error handles NoRows and Server before
// calling it; those two fall through to unreachable. Four kinds with no origin of their own share
// Origin::Client.
app::RepositoryError::Origin client_failure_origin(Kind kind) {
  using Origin = app::RepositoryError::Origin;
  switch (kind) {
    case Kind::Io: return Origin::Io;
    case Kind::Tls: return Origin::Tls;
    case Kind::Protocol: return Origin::Protocol;
    case Kind::PoolTimeout: return Origin::PoolTimeout;
    case Kind::PoolClosed: return Origin::PoolClosed;
    case Kind::Deadline: return Origin::Deadline;
    case Kind::Configuration:
    case Kind::Column:
    case Kind::Decode:
    case Kind::Other: return Origin::Client;
    case Kind::NoRows:
    case Kind::Server: break;
  }
  std::unreachable();
}

// Fixed texts, so the caller learns the kind of failure but never the failure's own message.
std::string client_failure_text(Kind kind) {
  switch (kind) {
    case Kind::Configuration: return "configuration error";
    case Kind::Io: return "io error";
    case Kind::Tls: return "tls error";
    case Kind::Protocol: return "protocol error";
    case Kind::Column: return "column error";
    case Kind::Decode: return "decode error";
    case Kind::PoolTimeout: return "pool timeout";
    case Kind::PoolClosed: return "pool closed";
    case Kind::Deadline: return "deadline passed";
    case Kind::Other: return "unclassified client error";
    case Kind::NoRows:
    case Kind::Server: break;
  }
  std::unreachable();
}

}  // namespace
}  // namespace db_error_local

// Exact, case-sensitive match: "users_org_email_uidx" is known, "Users_org_email_uidx" is not.
bool is_known_unique_constraint(std::string_view name) {
  return std::binary_search(db_error_local::kKnownUniqueConstraints.begin(),
                            db_error_local::kKnownUniqueConstraints.end(), name);
}

app::RepositoryError map_database_error(const pg::DbFailure& failure) {
  switch (failure.kind) {
    case pg::DbFailure::Kind::NoRows:
      return app::RepositoryError::not_found();
    case pg::DbFailure::Kind::Server:
      // Example: sqlstate "23505" with constraint "api_keys_prefix_uidx" keeps that name; the same
      // code on a constraint missing from the list reports "unknown_unique".
      if (failure.sqlstate == db_error_local::kUniqueViolation) {
        return app::RepositoryError::unique_violation(
            is_known_unique_constraint(failure.constraint)
                ? failure.constraint
                : std::string(db_error_local::kUnknownUnique));
      }
      return app::RepositoryError::server(failure.sqlstate);
    case pg::DbFailure::Kind::Configuration:
    case pg::DbFailure::Kind::Io:
    case pg::DbFailure::Kind::Tls:
    case pg::DbFailure::Kind::Protocol:
    case pg::DbFailure::Kind::Column:
    case pg::DbFailure::Kind::Decode:
    case pg::DbFailure::Kind::PoolTimeout:
    case pg::DbFailure::Kind::PoolClosed:
    case pg::DbFailure::Kind::Deadline:
    case pg::DbFailure::Kind::Other: {
      // The detail stays in this log line; the caller gets the fixed text only.
      logging::debug("kestro_infra::repos", "fallo del cliente Postgres",
                     {{"kind", pg::failure_kind_name(failure.kind)},
                      {"detail", failure.message}});
      // commit_unknown is copied so the caller can tell a write that may already have committed,
      // and backend_pid is carried as the session.
      app::RepositoryError error = app::RepositoryError::client(
          db_error_local::client_failure_origin(failure.kind),
          db_error_local::client_failure_text(failure.kind));
      error.outcome_unknown = failure.commit_unknown;
      error.session = failure.backend_pid;
      return error;
    }
  }
  // Reached only for a kind value outside the enumerators; every named kind returns above.
  std::unreachable();
}

app::RepositoryError inconsistent_row_error(std::string_view what) {
  return app::RepositoryError::backend("dato inconsistente en DB: " + std::string(what));
}

// Thin wrappers that fix the column name and type, so their failures map like any other column
// read.
std::expected<pg::Bytes, app::RepositoryError> get_secret_envelope(const pg::Row& row) {
  return get_column<pg::Bytes>(row, "secret_envelope");
}

std::expected<std::optional<std::vector<std::string>>, app::RepositoryError>
get_ip_allowlist_text(const pg::Row& row) {
  return get_column<std::optional<std::vector<std::string>>>(row, "ip_allowlist_text");
}

}  // namespace kestro::infra
