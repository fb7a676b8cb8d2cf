/*
 * Stores each inserted log under a fresh id in a map ordered by id, so list() walks it backwards
 * to give the newest ids first. Both port calls take mu_ and hand out a queued failure before
 * reading or writing, so a failed call leaves the rows untouched. rows() lets a test read them
 * back in ascending id order.
 */
#pragma once

// In-memory request logs, listed by descending id in pages like the repository's;
// fail_next() makes the next call fail once.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <utility>
#include <vector>

#include "application/ports/request_log_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeRequestLogRepo final : public app::RequestLogRepo,
                                 public FailableFake<app::RepositoryError> {
 public:
  // Every stored row, by id.
  std::vector<app::RequestLog> rows() const {
    std::lock_guard lock(mu_);
    return values_of(rows_);
  }

  // app::RequestLogRepo
  app::Awaitable<InsertResult> insert(app::NewRequestLog log) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // The id is minted here rather than taken from the log, and it serves as both the map key and
    // the returned value.
    auto id = domain::RequestLogId::new_id();
    rows_.emplace(id, app::RequestLog{.id = id,
                                      .request_id = std::move(log.request_id),
                                      .organization_id = std::move(log.organization_id),
                                      .api_key_id = std::move(log.api_key_id),
                                      .status = log.status,
                                      .http_status = log.http_status,
                                      .error_code = std::move(log.error_code),
                                      .requested_mode = log.requested_mode,
                                      .selected_provider_id = std::move(log.selected_provider_id),
                                      .selected_model_id = std::move(log.selected_model_id),
                                      .model = std::move(log.model),
                                      .route_decision_json = std::move(log.route_decision_json),
                                      .end_user_id = std::move(log.end_user_id),
                                      .tokens_input = log.tokens_input,
                                      .tokens_output = log.tokens_output,
                                      .latency_ms = log.latency_ms,
                                      .started_at = log.started_at,
                                      .finished_at = log.finished_at});
    co_return id;
  }
  app::Awaitable<ListResult> list(app::RequestLogQuery q) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // Limits outside 1..200 are pulled in: 0 becomes 1 and 500 becomes 200.
    const std::size_t limit = std::clamp<std::uint32_t>(q.limit, 1, 200);
    app::RequestLogPage page;
    for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
      const auto& row = it->second;
      if (row.organization_id != q.organization_id) continue;
      // The cursor is exclusive, so only ids strictly below it are listed and passing a page's
      // next_cursor never repeats its last row. from and to are both inclusive bounds on
      // started_at.
      if (q.cursor && !(row.id < *q.cursor)) continue;
      if (q.from && row.started_at < *q.from) continue;
      if (q.to && row.started_at > *q.to) continue;
      // has_more is set only once another matching row turns up after the page is full. With limit
      // 2 and matching ids 3, 2 and 1, the page holds 3 and 2 with next_cursor 2; a call with
      // cursor 2 then gets 1, and has_more stays false.
      if (page.items.size() == limit) {
        page.has_more = true;
        page.next_cursor = page.items.back().id;
        break;
      }
      page.items.push_back(row);
    }
    co_return page;
  }

 private:
  std::map<domain::RequestLogId, app::RequestLog> rows_;
};

}  // namespace kestro::testing_support
