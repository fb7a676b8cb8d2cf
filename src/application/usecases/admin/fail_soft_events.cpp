/*
 * Logs failures of bookkeeping steps that must not abort an administration operation. Each
 * function writes one log event and returns nothing, so the caller carries on. Every event puts
 * the error's display text under "reason", and most add the affected action, user, document or
 * event kind. Audit and user failures are logged at error level, while document and catalog-sync
 * failures are logged at warn level under the targets below.
 */
#include "application/usecases/admin/fail_soft_events.hpp"

#include "logging/log.hpp"

namespace kestro::app {
namespace fail_soft_events_local {
namespace {
// Shared target of the three user-management events.
constexpr std::string_view kUsersTarget = "admin.users";
// Target of the document storage and reindex events.
constexpr std::string_view kDocsTarget = "kestro_application::usecases::admin::knowledge_docs";
// Target of the catalog-sync and change-proposal events.
constexpr std::string_view kOracleTarget = "kestro_application::usecases::admin::oracle";
}  // namespace
}  // namespace fail_soft_events_local

// Uses its own "admin.audit" target rather than the shared user target.
void log_organization_audit_failure(const RepositoryError& error, std::string_view action) {
  logging::error("admin.audit", "audit log emission failed (fail-soft)",
                 {{"reason", error.display()}, {"action", action}});
}

void log_user_security_event_failure(const RepositoryError& error, std::string_view event_kind) {
  logging::error("admin.users.security", "security event emission failed (fail-soft)",
                 {{"reason", error.display()}, {"event_kind", event_kind}});
}

void log_user_create_failure(const RepositoryError& error, std::string_view user_id) {
  logging::error(fail_soft_events_local::kUsersTarget,
                 "rollback soft_delete failed after membership insert error",
                 {{"reason", error.display()}, {"user_id", user_id}});
}

void log_user_update_revoke_failure(const RepositoryError& error, std::string_view user_id) {
  logging::error(fail_soft_events_local::kUsersTarget, "revoke_all_for_user failed (fail-soft)",
                 {{"reason", error.display()}, {"user_id", user_id}});
}

void log_user_delete_revoke_failure(const RepositoryError& error, std::string_view user_id) {
  logging::error(fail_soft_events_local::kUsersTarget,
                 "revoke_all_for_user failed during delete (fail-soft)",
                 {{"reason", error.display()}, {"user_id", user_id}});
}

void log_document_storage_delete_failure(const DocumentStorageError& error,
                                         std::string_view document_id) {
  // Logged at warn level; the caller still goes on to the database soft delete.
  logging::warn(fail_soft_events_local::kDocsTarget,
                "fallo al eliminar bytes de storage (continuando con soft-delete de DB)",
                {{"reason", error.display()}, {"document_id", document_id}});
}

void log_reindex_job_mark_failure(const RepositoryError& error, std::string_view document_id) {
  logging::warn(fail_soft_events_local::kDocsTarget, "fallo al marcar embedding job como failed",
                {{"reason", error.display()}, {"document_id", document_id}});
}

void log_reindex_document_mark_failure(const RepositoryError& error,
                                       std::string_view document_id) {
  logging::warn(fail_soft_events_local::kDocsTarget, "fallo al marcar documento como error",
                {{"reason", error.display()}, {"document_id", document_id}});
}

// The kind names which oracle security event could not be stored.
void log_oracle_security_event_failure(const RepositoryError& error, std::string_view kind) {
  logging::warn(fail_soft_events_local::kOracleTarget,
                "fallo al registrar security event de oracle sync (fail-soft)",
                {{"reason", error.display()}, {"kind", kind}});
}

// Carries only the reason, with no identifier beside it.
void log_oracle_sync_failure(const RepositoryError& error) {
  logging::warn(fail_soft_events_local::kOracleTarget,
                "fallo al registrar audit log de catalog sync (fail-soft)",
                {{"reason", error.display()}});
}

void log_oracle_proposal_audit_failure(const RepositoryError& error, std::string_view action) {
  logging::warn(fail_soft_events_local::kOracleTarget,
                "fallo al registrar audit log de oracle proposal (fail-soft)",
                {{"reason", error.display()}, {"action", action}});
}

}  // namespace kestro::app
