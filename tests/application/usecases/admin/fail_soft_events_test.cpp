/*
 * Checks that each fail-soft logging helper writes exactly one event with a fixed level, target,
 * message and full field map. A table pairs a lambda that calls one helper with the event it
 * should produce. The admin helpers log at ERROR under short targets. The knowledge-docs and
 * oracle helpers log at WARN under module-path targets. The reason field carries the error's
 * displayed text, so the test also pins how each error kind formats itself.
 */
#include "application/usecases/admin/fail_soft_events.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace kestro::app {
namespace fail_soft_events_test {
namespace {

// A backend repository error. As kReason shows, its displayed text is "io error" with a
// persistence prefix in front.
const RepositoryError kError = RepositoryError::backend("io error");
// The displayed form of kError, expected as the reason field of every case that logs kError.
const std::string kReason = "fallo de persistencia: io error";

// fields is the whole expected map and is compared with ==, so an extra or missing field fails as
// surely as a wrong value.
struct EventCase {
  std::string name;
  std::function<void()> emit;
  std::string level;
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;
};

TEST(FailSoftEvents, WriteTheirFixedEvent) {
  // Targets shared by several cases, spelled as module paths unlike the short admin targets.
  const std::string docs = "kestro_application::usecases::admin::knowledge_docs";
  const std::string oracle = "kestro_application::usecases::admin::oracle";
  // The document-bytes case passes a storage error instead of kError, and its reason shows a
  // different prefix, "error interno de storage: EIO".
  const std::vector<EventCase> cases = {
      {"OrganizationAudit",
       [] { log_organization_audit_failure(kError, "organization.updated"); },
       "ERROR",
       "admin.audit",
       "audit log emission failed (fail-soft)",
       {{"reason", kReason}, {"action", "organization.updated"}}},
      {"OwnershipSecurityEvent",
       [] { log_user_security_event_failure(kError, "organization.ownership_transferred"); },
       "ERROR",
       "admin.users.security",
       "security event emission failed (fail-soft)",
       {{"reason", kReason}, {"event_kind", "organization.ownership_transferred"}}},
      {"UserCreateRollback",
       [] { log_user_create_failure(kError, "usr_1"); },
       "ERROR",
       "admin.users",
       "rollback soft_delete failed after membership insert error",
       {{"reason", kReason}, {"user_id", "usr_1"}}},
      {"UserUpdateRevoke",
       [] { log_user_update_revoke_failure(kError, "usr_1"); },
       "ERROR",
       "admin.users",
       "revoke_all_for_user failed (fail-soft)",
       {{"reason", kReason}, {"user_id", "usr_1"}}},
      {"UserDeleteRevoke",
       [] { log_user_delete_revoke_failure(kError, "usr_1"); },
       "ERROR",
       "admin.users",
       "revoke_all_for_user failed during delete (fail-soft)",
       {{"reason", kReason}, {"user_id", "usr_1"}}},
      {"DocumentBytes",
       [] { log_document_storage_delete_failure(DocumentStorageError::internal("EIO"), "doc_1"); },
       "WARN",
       docs,
       "fallo al eliminar bytes de storage (continuando con soft-delete de DB)",
       {{"reason", "error interno de storage: EIO"}, {"document_id", "doc_1"}}},
      {"ReindexJob",
       [] { log_reindex_job_mark_failure(kError, "doc_1"); },
       "WARN",
       docs,
       "fallo al marcar embedding job como failed",
       {{"reason", kReason}, {"document_id", "doc_1"}}},
      {"ReindexDocument",
       [] { log_reindex_document_mark_failure(kError, "doc_1"); },
       "WARN",
       docs,
       "fallo al marcar documento como error",
       {{"reason", kReason}, {"document_id", "doc_1"}}},
      {"OracleSecurityEvent",
       [] { log_oracle_security_event_failure(kError, "invalid_signature"); },
       "WARN",
       oracle,
       "fallo al registrar security event de oracle sync (fail-soft)",
       {{"reason", kReason}, {"kind", "invalid_signature"}}},
      {"OracleSync",
       [] { log_oracle_sync_failure(kError); },
       "WARN",
       oracle,
       "fallo al registrar audit log de catalog sync (fail-soft)",
       {{"reason", kReason}}},
      {"OracleProposal",
       [] { log_oracle_proposal_audit_failure(kError, "oracle_proposal.approved"); },
       "WARN",
       oracle,
       "fallo al registrar audit log de oracle proposal (fail-soft)",
       {{"reason", kReason}, {"action", "oracle_proposal.approved"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture is created just before each call, so each case sees only the events of its
    // own helper.
    testing_support::LogCapture log;
    c.emit();
    const auto events = log.events();
    // ASSERT stops before events[0] is read when there is no event or more than one. Because it
    // returns from the whole test, the remaining cases are skipped after such a failure.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].target, c.target);
    EXPECT_EQ(events[0].message, c.message);
    // The whole field map is compared, which covers the reason text and the id, action or kind
    // field together.
    EXPECT_EQ(events[0].fields, c.fields);
  }
}

}  // namespace
}  // namespace fail_soft_events_test
}  // namespace kestro::app
