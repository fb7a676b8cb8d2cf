#pragma once

// The log events of bookkeeping steps of the administration operations that must not fail the
// operation: each is written where the step failed, and the step's error goes no further.

#include <string_view>

#include "application/ports/document_storage_error.hpp"
#include "application/ports/repository_error.hpp"

namespace kestro::app {

// Organization settings update: its audit entry could not be appended (ERROR, "admin.audit").
void log_organization_audit_failure(const RepositoryError& error, std::string_view action);
// Ownership transfer: its security event could not be recorded (ERROR, "admin.users.security").
void log_user_security_event_failure(const RepositoryError& error, std::string_view event_kind);
// User creation: soft-deleting the new user after its membership insert failed, failed too.
void log_user_create_failure(const RepositoryError& error, std::string_view user_id);
// User update: revoking the user's sessions failed.
void log_user_update_revoke_failure(const RepositoryError& error, std::string_view user_id);
// User deletion: revoking the user's sessions failed.
void log_user_delete_revoke_failure(const RepositoryError& error, std::string_view user_id);
// Document deletion: the stored bytes could not be deleted; the database soft delete goes on.
void log_document_storage_delete_failure(const DocumentStorageError& error,
                                         std::string_view document_id);
// Failed reindex: marking the embedding job failed, or the document as error, failed too.
void log_reindex_job_mark_failure(const RepositoryError& error, std::string_view document_id);
void log_reindex_document_mark_failure(const RepositoryError& error,
                                       std::string_view document_id);
// Catalog sync: its security event, or its audit entry, could not be stored.
void log_oracle_security_event_failure(const RepositoryError& error, std::string_view kind);
void log_oracle_sync_failure(const RepositoryError& error);
// Change-proposal decision: its audit entry could not be appended.
void log_oracle_proposal_audit_failure(const RepositoryError& error, std::string_view action);

}  // namespace kestro::app
