// Usage records: one per logged request, read back as written, token counts beyond the column
// refused before anything is sent, costs exact to the micro-dollar, pages by descending id, the
// period sum exact over [from, to), and rows that break a domain rule refused.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/money_repos_fixture.hpp"
#include "infra/repos/pg_usage_record_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_usage_record_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::NewUsageRecord;
using app::RepositoryError;
using app::UsageRecordQuery;
using domain::UsageRecordId;
using domain::UsdAmount;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::make_pool;
using money_testing::at_unix;
using money_testing::seed_request_log;
using money_testing::seed_tenant;
using money_testing::usage_of;
using testing_support::run_blocking;

// Each record points at one request log; the test checks the stored record field by field, the
// cost column as text, the one-record-per-request index, the range limits of counts and cost, and
// the cascade from the log row.
asio::awaitable<void> insert_once_per_request() {
  auto pool = co_await make_pool();
  PgUsageRecordRepo repo(pool);
  auto t = co_await seed_tenant(pool);
  auto log = co_await seed_request_log(pool, t.org);
  // A cost of one micro-dollar is the smallest nonzero amount, so reading it back shows whether
  // the column keeps all six decimal places.
  const NewUsageRecord record = usage_of(t, log, UsdAmount::from_micros(1));
  auto stored = co_await repo.insert(record);
  KESTRO_CO_ASSERT(stored.has_value()) << error_of(stored);
  // The expected record takes the tenant's ids, the token counts 12 and 34 and cost_estimated
  // false. Only id comes from the insert, so any other field the repository rewrites fails the
  // comparison.
  const app::UsageRecord expected{.id = stored->id,
                                  .organization_id = t.org,
                                  .api_key_id = t.key,
                                  .request_id = log,
                                  .model_id = t.model,
                                  .provider_id = t.provider,
                                  .tokens_input = 12,
                                  .tokens_output = 34,
                                  .cost_usd = UsdAmount::from_micros(1),
                                  .cost_estimated = false,
                                  .occurred_at = record.occurred_at};
  EXPECT_EQ(*stored, expected);
  // Casting cost_usd to text on the server reads the column without the repository's decoder, so
  // "0.000001" shows that 1 micro was written exactly rather than rounded.
  constexpr pg::Statement kCost{
      .sql = "SELECT cost_usd::text AS amount FROM kestro.usage_records WHERE id = $1"};
  auto text = co_await money_testing::amount_text(pool, kCost, stored->id);
  EXPECT_EQ(text, std::optional<std::string>("0.000001"));

  // The second insert names the same request log with a different cost and must fail on
  // usage_records_request_uidx, so a request never gains a second record.
  auto twice = co_await repo.insert(usage_of(t, log, UsdAmount::from_micros(99)));
  EXPECT_EQ(error_of(twice),
            RepositoryError::unique_violation("usage_records_request_uidx").debug());

  struct Case {
    std::string name;
    std::uint32_t tokens_input;
    std::uint32_t tokens_output;
    UsdAmount cost;
    bool fresh_log;
    std::string outcome;
  };
  // Worked limits: 2'147'483'647 is the largest signed 32-bit count and is stored. 2'147'483'648
  // and 4'294'967'295 fit in uint32_t but not in the column, so the repository refuses them.
  // 100'000'000'000'000 micros is 100,000,000 dollars, which the database rejects as numeric out
  // of range (SQLSTATE 22003).
  const std::vector<Case> cases = {
      {"largest counts and zero cost", 2'147'483'647, 2'147'483'647, UsdAmount(), true, "ok"},
      {"input count beyond the column", 2'147'483'648u, 0, UsdAmount(), true,
       inconsistent("usage_records.tokens_input fuera de rango")},
      {"output count beyond the column", 0, 4'294'967'295u, UsdAmount(), true,
       inconsistent("usage_records.tokens_output fuera de rango")},
      {"cost of 100,000,000 dollars", 0, 0, UsdAmount::from_micros(100'000'000'000'000), true,
       RepositoryError::backend("db error sqlstate=22003").debug()},
      {"no log row", 0, 0, UsdAmount(), false,
       RepositoryError::backend("db error sqlstate=23503").debug()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh log the request id is a newly generated one that names no request_logs row,
    // which produces the foreign-key failure (SQLSTATE 23503) of the last case.
    auto request = domain::RequestLogId::new_id();
    if (c.fresh_log) request = co_await seed_request_log(pool, t.org);
    auto r = usage_of(t, request, c.cost);
    r.tokens_input = c.tokens_input;
    r.tokens_output = c.tokens_output;
    auto inserted = co_await repo.insert(r);
    // error_of yields "ok" on success, so one comparison covers both the accepted and the refused
    // cases.
    EXPECT_EQ(error_of(inserted), c.outcome);
    // Only accepted rows are read back, confirming that the largest counts and the zero cost
    // survive unchanged.
    if (inserted) {
      EXPECT_EQ(inserted->tokens_input, c.tokens_input);
      EXPECT_EQ(inserted->cost_usd, c.cost);
    }
  }

  // Deleting the log row takes its usage record along.
  constexpr pg::Statement kDeleteLog{.sql = "DELETE FROM kestro.request_logs WHERE id = $1"};
  auto deleted = co_await pool.execute(kDeleteLog, log);
  KESTRO_CO_ASSERT(deleted.has_value()) << deleted.error().describe();
  constexpr pg::Statement kCount{
      .sql = "SELECT count(*) AS n FROM kestro.usage_records WHERE request_id = $1"};
  auto left = co_await money_testing::count_rows(pool, kCount, log);
  EXPECT_EQ(left, 0);
}

TEST(PgUsageRecordRepo, OneRecordPerRequestStoredExactlyWithCountsTheColumnsHold) {
  run_blocking(insert_once_per_request());
}

// The pool is closed, so any statement that reaches it fails with "pool closed"; the first insert
// shows this. The second insert is identical except that its input count is one above the column,
// and it gets the range error instead, which proves the check runs before anything is sent.
asio::awaitable<void> refused_counts_send_nothing() {
  auto pool = co_await money_testing::closed_pool();
  PgUsageRecordRepo repo(pool);
  // None of these ids is seeded, since no statement ever reaches the database.
  const money_testing::Tenant t{domain::OrgId::new_id(), domain::UserId::new_id(),
                                domain::ApiKeyId::new_id(), domain::ProviderId::new_id(),
                                domain::ModelId::new_id()};
  auto r = usage_of(t, domain::RequestLogId::new_id(), UsdAmount());
  auto sent = co_await repo.insert(r);
  EXPECT_EQ(error_of(sent), RepositoryError::backend("pool closed").debug());
  r.tokens_input = 2'147'483'648u;
  auto refused = co_await repo.insert(r);
  EXPECT_EQ(error_of(refused), inconsistent("usage_records.tokens_input fuera de rango"));
}

TEST(PgUsageRecordRepo, RefusedTokenCountsSendNoStatement) {
  run_blocking(refused_counts_send_nothing());
}

// Five records straddle the period boundaries; the test checks the sum over [from, to), sums that
// match nothing, a full walk of cursor pages and the list window.
asio::awaitable<void> sums_and_pages() {
  auto pool = co_await make_pool();
  PgUsageRecordRepo repo(pool);
  auto t = co_await seed_tenant(pool);
  const auto from = at_unix(1'767'225'600);  // 2026-01-01
  const auto to = at_unix(1'769'904'000);    // 2026-02-01
  struct Seeded {
    domain::Timestamp at;
    std::uint64_t micros;
    bool counted;
  };
  // counted marks the records inside [from, to). expected becomes 99'999'999'999'999 + 1 +
  // 123'456'789 = 100'000'123'456'789 micros, more than a single cost column can hold, so the sum
  // must not be bounded by the column's range.
  const std::vector<Seeded> seeded = {
      {from, 99'999'999'999'999, true},  // the column's largest cost, at the first instant
      {from + std::chrono::microseconds(1), 1, true},
      {to - std::chrono::microseconds(1), 123'456'789, true},
      {to, 5'000'000, false},  // belongs to the next period
      {from - std::chrono::microseconds(1), 7, false},
  };
  std::vector<UsageRecordId> ids;
  std::uint64_t expected = 0;
  for (const auto& s : seeded) {
    // Each record gets its own request log because the unique index allows only one record per
    // request.
    auto log = co_await seed_request_log(pool, t.org);
    auto r = usage_of(t, log, UsdAmount::from_micros(s.micros));
    r.occurred_at = s.at;
    auto stored = co_await repo.insert(r);
    KESTRO_CO_ASSERT(stored.has_value()) << error_of(stored);
    ids.push_back(stored->id);
    if (s.counted) expected += s.micros;
  }
  auto sum = co_await repo.sum_cost(t.org, from, to);
  EXPECT_EQ(found(std::move(sum)), UsdAmount::from_micros(expected));
  // A window holding no records sums to a zero amount, not an error or a missing value.
  auto empty = co_await repo.sum_cost(t.org, to + std::chrono::hours(1), to + std::chrono::hours(2));
  EXPECT_EQ(found(std::move(empty)), UsdAmount());
  // An organization with no records also sums to zero, which shows the sum is confined to t.org.
  auto foreign = co_await repo.sum_cost(domain::OrgId::new_id(), from, to);
  EXPECT_EQ(found(std::move(foreign)), UsdAmount());

  // Pages by descending id; the window is inclusive at both ends.
  std::sort(ids.rbegin(), ids.rend());
  std::vector<UsageRecordId> walked;
  UsageRecordQuery q{.organization_id = t.org, .limit = 2};
  // Five records at two per page take three pages; the guard of ten stops a has_more that never
  // turns false from looping forever.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = co_await repo.list(q);
    KESTRO_CO_ASSERT(page.has_value()) << error_of(page);
    for (const auto& item : page->items) walked.push_back(item.id);
    if (!page->has_more) {
      EXPECT_EQ(page->next_cursor, std::nullopt);
      break;
    }
    // The cursor is the last id of the page, and handing it back yields the ids below it, so pages
    // neither skip nor repeat.
    EXPECT_EQ(page->next_cursor, page->items.back().id);
    q.cursor = page->next_cursor;
  }
  // The walk must equal all five ids in descending order, including those outside the period,
  // since q sets no window.
  EXPECT_EQ(walked, ids);
  // A limit of 0 still returns one item and reports has_more, so zero behaves as a page of one.
  const UsageRecordQuery window{.organization_id = t.org, .from = from, .to = to, .limit = 0};
  auto first = co_await repo.list(window);
  KESTRO_CO_ASSERT(first.has_value()) << error_of(first);
  EXPECT_EQ(first->items.size(), 1u);
  EXPECT_TRUE(first->has_more);
  const UsageRecordQuery all_in_window{.organization_id = t.org, .from = from, .to = to};
  // The four are the records at from, from plus 1 µs, to minus 1 µs and to; only the record 1 µs
  // before from is left out.
  auto in_window = co_await repo.list(all_in_window);
  KESTRO_CO_ASSERT(in_window.has_value()) << error_of(in_window);
  EXPECT_EQ(in_window->items.size(), 4u);  // `to` included here, unlike the sum
}

TEST(PgUsageRecordRepo, PeriodSumIsExactAndLeavesOutTheRecordStampedAtItsEnd) {
  run_blocking(sums_and_pages());
}

// The row is written as SQL literals and decoded with decode_usage_record; each case changes one
// column and names the expected outcome.
asio::awaitable<void> malformed_rows() {
  auto pool = co_await make_pool();
  auto t = co_await seed_tenant(pool);
  // api_key_id, model_id and provider_id are NULL in the valid row, so the decoder must accept
  // records without them. tokens_output sits at the largest signed 32-bit value.
  const identity_testing::LiteralRow valid = {
      {"id", "'" + UsageRecordId::new_id().str() + "'"},
      {"organization_id", "'" + t.org.str() + "'"},
      {"api_key_id", "NULL::text"},
      {"request_id", "'" + domain::RequestLogId::new_id().str() + "'"},
      {"model_id", "NULL::text"},
      {"provider_id", "NULL::text"},
      {"tokens_input", "0"},
      {"tokens_output", "2147483647"},
      {"cost_usd", "'12.5'"},
      {"cost_estimated", "true"},
      {"occurred_at", "now()"},
  };
  // A count of -1 and a negative cost are refused as inconsistent. 18446744073709.551616 dollars
  // is 2^64 micros, one beyond what an unsigned 64-bit micro count holds, so it is refused as out
  // of range.
  const std::vector<DecodeCase> cases = {
      {"valid", "", "", "ok"},
      {"short id", "id", "'usg_1'", inconsistent("UsageRecordId con formato inválido")},
      {"short request", "request_id", "'req_1'", inconsistent("RequestLogId con formato inválido")},
      {"short model", "model_id", "'mdl_1'", inconsistent("ModelId con formato inválido")},
      {"negative count", "tokens_output", "-1", inconsistent("usage_records contador fuera de rango")},
      {"negative cost", "cost_usd", "'-1.000000'", inconsistent("usage_records.cost_usd inválido")},
      {"cost beyond 64 bits", "cost_usd", "'18446744073709.551616'",
       inconsistent("usage_records.cost_usd fuera de rango")},
  };
  co_await money_testing::expect_decoding(pool, valid, cases, decode_usage_record);
}

TEST(PgUsageRecordRepo, RowsBreakingDomainRulesAreReportedAsInconsistent) {
  run_blocking(malformed_rows());
}

}  // namespace
}  // namespace pg_usage_record_repo_pgtest
}  // namespace kestro::infra
