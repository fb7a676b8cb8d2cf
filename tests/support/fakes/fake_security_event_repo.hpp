/*
 * Keeps recorded events in a vector in call order and returns a freshly minted id that is not
 * stored alongside them. list() checks for a queued failure and then answers an empty page,
 * whatever the organization or query.
 */
#pragma once

// In-memory security events: recorded events in order; fail_next() makes the next call fail once.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "application/ports/security_event_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeSecurityEventRepo final : public app::SecurityEventRepo,
                                    public FailableFake<app::RepositoryError> {
 public:
  const std::vector<app::NewSecurityEvent>& recorded() const { return recorded_; }

  // app::SecurityEventRepo
  app::Awaitable<RecordResult> record(app::NewSecurityEvent event) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // A failed record call adds nothing, so recorded() shows only the calls that succeeded.
    recorded_.push_back(std::move(event));
    co_return domain::SecurityEventId::new_id();
  }
  app::Awaitable<ListResult> list(domain::OrgId, app::SecurityEventQuery) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    co_return app::SecurityEventPage{};
  }

 private:
  std::vector<app::NewSecurityEvent> recorded_;
};

}  // namespace kestro::testing_support
