#pragma once

#include "application/ports/audit_log_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// The audit log over kestro.audit_logs, which a trigger keeps append-only. Holds only the pool
// handle.
class PgAuditLogRepo final : public app::AuditLogRepo {
 public:
  explicit PgAuditLogRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::AuditLogRepo
  app::Awaitable<AppendResult> append(app::NewAuditLogEntry entry) override;
  // Pages run on (occurred_at, id) in listing order: the cursor is the last entry's id, and the
  // next page starts strictly after that entry's time and id. A cursor that names no entry of
  // the organization falls back to the entries whose id sorts below it.
  app::Awaitable<ListResult> list(domain::OrgId organization_id,
                                  app::AuditLogQuery query) override;

 private:
  pg::Pool pool_;
};

// One row of the audit-log select list.
std::expected<app::AuditLogEntry, app::RepositoryError> decode_audit_log_row(const pg::Row& row);

}  // namespace kestro::infra
