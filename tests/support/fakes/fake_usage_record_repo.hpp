/*
 * Holds records in an id-ordered map behind the inherited `mu_`, which every method locks, and
 * each port method first lets an armed failure win. Paging walks the map backwards, so pages run
 * from the highest id down. insert checks token ranges, then request uniqueness, before minting an
 * id, while add bypasses both checks. sum_cost and aggregate scan every record and saturate
 * instead of overflowing.
 */
#pragma once

// In-memory usage records with the repository's rules: one per request, token counts the
// columns hold, pages by descending id, sums over [from, to). fail_next() makes the next call
// fail once.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/ports/usage_record_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeUsageRecordRepo final : public app::UsageRecordRepo,
                                  public FailableFake<app::RepositoryError> {
 public:
  // Replaces any record with the same id and skips insert's range and uniqueness checks, so tests
  // can plant rows insert would refuse.
  void add(app::UsageRecord record) {
    std::lock_guard lock(mu_);
    records_.insert_or_assign(record.id, std::move(record));
  }
  std::vector<app::UsageRecord> records() const {
    std::lock_guard lock(mu_);
    return values_of(records_);
  }

  // app::UsageRecordRepo
  app::Awaitable<RecordResult> insert(app::NewUsageRecord r) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // The signed 32-bit maximum used as an unsigned bound: 2147483647 tokens pass, 2147483648 is
    // refused with a backend error.
    constexpr std::uint32_t kMaxCount = std::numeric_limits<std::int32_t>::max();
    if (r.tokens_input > kMaxCount) {
      co_return std::unexpected(app::RepositoryError::backend(
          "dato inconsistente en DB: usage_records.tokens_input fuera de rango"));
    }
    if (r.tokens_output > kMaxCount) {
      co_return std::unexpected(app::RepositoryError::backend(
          "dato inconsistente en DB: usage_records.tokens_output fuera de rango"));
    }
    // Linear scan over every record; a repeated request_id fails with the index name whatever the
    // organization.
    for (const auto& [id, existing] : records_) {
      if (existing.request_id == r.request_id) {
        co_return std::unexpected(
            app::RepositoryError::unique_violation("usage_records_request_uidx"));
      }
    }
    app::UsageRecord record{.id = domain::UsageRecordId::new_id(),
                            .organization_id = std::move(r.organization_id),
                            .api_key_id = std::move(r.api_key_id),
                            .request_id = std::move(r.request_id),
                            .model_id = std::move(r.model_id),
                            .provider_id = std::move(r.provider_id),
                            .tokens_input = r.tokens_input,
                            .tokens_output = r.tokens_output,
                            .cost_usd = r.cost_usd,
                            .cost_estimated = r.cost_estimated,
                            .occurred_at = r.occurred_at};
    records_.emplace(record.id, record);
    co_return record;
  }
  app::Awaitable<ListResult> list(app::UsageRecordQuery q) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // A limit of 0 becomes 1 and 500 becomes 200.
    const std::size_t limit = std::clamp<std::uint32_t>(q.limit, 1, 200);
    app::UsageRecordPage page;
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      const auto& row = it->second;
      if (row.organization_id != q.organization_id) continue;
      // The cursor is exclusive: only ids strictly below it are kept.
      if (q.cursor && !(row.id < *q.cursor)) continue;
      if (q.from && row.occurred_at < *q.from) continue;
      // Both from and to are inclusive here.
      if (q.to && row.occurred_at > *q.to) continue;
      // The page counts as full only once another matching row turns up, so has_more is set just
      // when a row beyond the limit exists; with exactly `limit` matches it stays false and
      // next_cursor stays unset. next_cursor is the last returned id, which the next call then
      // excludes.
      if (page.items.size() == limit) {
        page.has_more = true;
        page.next_cursor = page.items.back().id;
        break;
      }
      page.items.push_back(row);
    }
    co_return page;
  }
  app::Awaitable<SumResult> sum_cost(domain::OrgId org, domain::Timestamp from,
                                     domain::Timestamp to) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    domain::UsdAmount total;
    for (const auto& [id, row] : records_) {
      // Half-open range: a row at exactly `to` is left out, one at exactly `from` is counted.
      if (row.organization_id != org || row.occurred_at < from || !(row.occurred_at < to)) continue;
      // When checked_add fails the total pins at the largest micros value, and later failing adds
      // keep it there.
      total = total.checked_add(row.cost_usd)
                  .value_or(domain::UsdAmount::from_micros(std::numeric_limits<std::uint64_t>::max()));
    }
    co_return total;
  }
  app::Awaitable<AggregateResult> aggregate(domain::OrgId org, domain::Timestamp from,
                                            domain::Timestamp to,
                                            app::UsageGrouping grouping) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturating add: a of kMax - 1 plus b of 5 gives kMax rather than wrapping.
    const auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
    std::map<std::optional<std::string>, app::UsageGroupTotals> groups;
    for (const auto& [id, row] : records_) {
      // Unlike sum_cost, a row at exactly `to` is counted.
      if (row.organization_id != org || row.occurred_at < from || row.occurred_at > to) continue;
      // Stays empty for Total and for rows lacking the grouped id, so all such rows share one null
      // group.
      std::optional<std::string> key;
      switch (grouping) {
        case app::UsageGrouping::Total: break;
        case app::UsageGrouping::ApiKey:
          if (row.api_key_id) key = row.api_key_id->str();
          break;
        case app::UsageGrouping::Provider:
          if (row.provider_id) key = row.provider_id->str();
          break;
        case app::UsageGrouping::Model:
          if (row.model_id) key = row.model_id->str();
          break;
        case app::UsageGrouping::Day:
          key = utc_date(row.occurred_at);
          break;
      }
      // std::map puts the null key first and sorts the rest as strings, so Day groups come out in
      // date order and the output order is stable.
      auto& g = groups[key];
      g.group = key;
      g.request_count = add(g.request_count, 1);
      g.tokens_input = add(g.tokens_input, row.tokens_input);
      g.tokens_output = add(g.tokens_output, row.tokens_output);
      g.cost_micros = add(g.cost_micros, row.cost_usd.micros());
      // A group is marked estimated if any of its rows is.
      g.cost_estimated = g.cost_estimated || row.cost_estimated;
    }
    std::vector<app::UsageGroupTotals> out;
    for (auto& [key, g] : groups) out.push_back(std::move(g));
    co_return out;
  }

 private:
  static std::string utc_date(domain::Timestamp t) {
    // Flooring to whole days gives the UTC calendar day the instant falls in; flooring rather than
    // truncating keeps instants before the epoch on the right day.
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
    // Ten characters plus the terminator fit; 16 leaves room.
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return text;
  }

  std::map<domain::UsageRecordId, app::UsageRecord> records_;
};

}  // namespace kestro::testing_support
