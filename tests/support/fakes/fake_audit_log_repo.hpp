/*
 * Keeps appended audit entries in arrival order so tests can inspect them. Each successful append
 * answers a freshly generated id. list only honours the failure switch and otherwise always
 * returns an empty page, whatever the query.
 */
#pragma once

// In-memory audit log: appended entries in order; fail_next() makes the next call fail once.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "application/ports/audit_log_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeAuditLogRepo final : public app::AuditLogRepo, public FailableFake<app::RepositoryError> {
 public:
  const std::vector<app::NewAuditLogEntry>& appended() const { return appended_; }

  // app::AuditLogRepo
  app::Awaitable<AppendResult> append(app::NewAuditLogEntry entry) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    appended_.push_back(std::move(entry));
    // The id is generated but not stored alongside the entry, so later lookups by it are
    // impossible.
    co_return domain::AuditLogId::new_id();
  }
  app::Awaitable<ListResult> list(domain::OrgId, app::AuditLogQuery) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    co_return app::AuditLogPage{};
  }

 private:
  std::vector<app::NewAuditLogEntry> appended_;
};

}  // namespace kestro::testing_support
