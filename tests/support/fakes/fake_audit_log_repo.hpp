#pragma once

// In-memory audit log: appended entries in order; fail_next() makes the next call fail once.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "application/ports/audit_log_repo.hpp"

namespace kestro::testing_support {

class FakeAuditLogRepo final : public app::AuditLogRepo {
 public:
  void fail_next(app::RepositoryError e) { next_error_ = std::move(e); }
  const std::vector<app::NewAuditLogEntry>& appended() const { return appended_; }

  // app::AuditLogRepo
  app::Awaitable<AppendResult> append(app::NewAuditLogEntry entry) override {
    if (auto e = std::exchange(next_error_, std::nullopt)) co_return std::unexpected(*e);
    appended_.push_back(std::move(entry));
    co_return domain::AuditLogId::new_id();
  }
  app::Awaitable<ListResult> list(domain::OrgId, app::AuditLogQuery) override {
    if (auto e = std::exchange(next_error_, std::nullopt)) co_return std::unexpected(*e);
    co_return app::AuditLogPage{};
  }

 private:
  std::vector<app::NewAuditLogEntry> appended_;
  std::optional<app::RepositoryError> next_error_;
};

}  // namespace kestro::testing_support
