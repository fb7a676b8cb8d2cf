#pragma once

// In-memory security events: recorded events in order; fail_next() makes the next call fail once.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "application/ports/security_event_repo.hpp"

namespace kestro::testing_support {

class FakeSecurityEventRepo final : public app::SecurityEventRepo {
 public:
  void fail_next(app::RepositoryError e) { next_error_ = std::move(e); }
  const std::vector<app::NewSecurityEvent>& recorded() const { return recorded_; }

  // app::SecurityEventRepo
  app::Awaitable<RecordResult> record(app::NewSecurityEvent event) override {
    if (auto e = std::exchange(next_error_, std::nullopt)) co_return std::unexpected(*e);
    recorded_.push_back(std::move(event));
    co_return domain::SecurityEventId::new_id();
  }
  app::Awaitable<ListResult> list(domain::OrgId, app::SecurityEventQuery) override {
    if (auto e = std::exchange(next_error_, std::nullopt)) co_return std::unexpected(*e);
    co_return app::SecurityEventPage{};
  }

 private:
  std::vector<app::NewSecurityEvent> recorded_;
  std::optional<app::RepositoryError> next_error_;
};

}  // namespace kestro::testing_support
