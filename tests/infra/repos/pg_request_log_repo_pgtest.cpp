// Request logs: rows read back as written (absent counters stay absent, JSON in the database's
// rendering), the table's checks and keys refuse what they must, pages follow descending id
// with a look-ahead row and a window on started_at, and rows that break a domain rule are
// refused.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/money_repos_fixture.hpp"
#include "infra/repos/pg_request_log_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_request_log_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::NewRequestLog;
using app::RepositoryError;
using app::RequestLog;
using app::RequestLogQuery;
using domain::RequestLogId;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::make_pool;
using money_testing::at_unix;
using money_testing::log_of;
using money_testing::seed_tenant;
using testing_support::run_blocking;

// Two logs are written for one tenant, one with every field set and one bare, then read back.
// Refused inserts follow and must leave the count at two.
asio::awaitable<void> insert_and_list() {
  auto pool = co_await make_pool();
  PgRequestLogRepo repo(pool);
  auto t = co_await seed_tenant(pool);
  // log_of fills every optional field and references the tenant's key, provider and model, as
  // full_row shows.
  const NewRequestLog full = log_of(t);
  auto full_id = co_await repo.insert(full);
  KESTRO_CO_ASSERT(full_id.has_value()) << error_of(full_id);
  // Only the status, HTTP status, error, end user and start are added to the required fields. The
  // route decision's odd spacing and key order come back in the database's rendering, as bare_row
  // expects.
  NewRequestLog bare{.request_id = full.request_id,  // correlation ids are not unique
                     .organization_id = t.org,
                     .status = domain::RequestLogStatus::Rejected,
                     .http_status = 429,
                     .error_code = "RATE_LIMITED",
                     .route_decision_json = R"({ "z" : 1,"a":[true, null] })",
                     .end_user_id = "user-7",
                     .started_at = at_unix(1'760'000'100)};
  auto bare_id = co_await repo.insert(bare);
  KESTRO_CO_ASSERT(bare_id.has_value()) << error_of(bare_id);

  // Only the organization is set, so no window, cursor or explicit limit applies.
  const RequestLogQuery everything{.organization_id = t.org};
  auto page_result = co_await repo.list(everything);
  auto page = found(std::move(page_result));
  KESTRO_CO_ASSERT(page.has_value());
  // Asserted rather than expected, because the items are indexed below.
  KESTRO_CO_ASSERT(page->items.size() == 2u);
  EXPECT_FALSE(page->has_more);
  EXPECT_EQ(page->next_cursor, std::nullopt);
  // Fields not named here, such as error_code and end_user_id, are expected empty: absent values
  // stay absent.
  const RequestLog full_row{.id = *full_id,
                            .request_id = full.request_id,
                            .organization_id = t.org,
                            .api_key_id = t.key,
                            .status = domain::RequestLogStatus::Success,
                            .http_status = 200,
                            .requested_mode = domain::RoutingMode::Cloud,
                            .selected_provider_id = t.provider,
                            .selected_model_id = t.model,
                            .model = "gpt-test",
                            .route_decision_json = R"({"reason": "ranking"})",
                            .tokens_input = 12,
                            .tokens_output = 34,
                            .latency_ms = 56,
                            .started_at = full.started_at,
                            .finished_at = full.finished_at};
  const RequestLog bare_row{.id = *bare_id,
                            .request_id = full.request_id,
                            .organization_id = t.org,
                            .status = domain::RequestLogStatus::Rejected,
                            .http_status = 429,
                            .error_code = "RATE_LIMITED",
                            .route_decision_json = R"({"a": [true, null], "z": 1})",
                            .end_user_id = "user-7",
                            .started_at = bare.started_at};
  // Rows come in descending id order, and insert order does not fix which log got the larger id.
  // So the expected positions are chosen by comparing the ids.
  const bool full_first = *full_id > *bare_id;
  EXPECT_EQ(page->items[full_first ? 0 : 1], full_row);
  EXPECT_EQ(page->items[full_first ? 1 : 0], bare_row);

  // PostgreSQL sqlstate 23514 is a check violation and 23503 a foreign key violation.
  const std::string check = RepositoryError::backend("db error sqlstate=23514").debug();
  const std::string fk = RepositoryError::backend("db error sqlstate=23503").debug();
  struct Case {
    std::string name;
    NewRequestLog log;
    std::string outcome;
  };
  // with starts from a fresh full log and applies one change, so each case breaks exactly one
  // rule.
  auto with = [&](auto change) {
    auto log = log_of(t);
    change(log);
    return log;
  };
  // Both an empty end user and one of 129 characters are refused by a check, as is HTTP status
  // 600.
  const std::vector<Case> cases = {
      {"empty end user", with([](NewRequestLog& l) { l.end_user_id = ""; }), check},
      {"end user of 129 characters",
       with([](NewRequestLog& l) { l.end_user_id = std::string(129, 'u'); }), check},
      {"HTTP status 600", with([](NewRequestLog& l) { l.http_status = 600; }), check},
      {"unknown organization",
       with([](NewRequestLog& l) { l.organization_id = domain::OrgId::new_id(); }), fk},
      {"unknown model",
       with([](NewRequestLog& l) { l.selected_model_id = domain::ModelId::new_id(); }), fk},
      {"route decision not JSON",
       with([](NewRequestLog& l) { l.route_decision_json = "{route"; }),
       RepositoryError::backend("db error sqlstate=22P02").debug()},
  };
  // Each insert's error text is compared; "ok" appears only for a success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = co_await repo.insert(c.log);
    EXPECT_EQ(error_of(r), c.outcome);
  }
  auto after = co_await repo.list(everything);
  KESTRO_CO_ASSERT(after.has_value());
  EXPECT_EQ(after->items.size(), 2u);  // nothing of the refused inserts
}

TEST(PgRequestLogRepo, RowsReadBackAsWrittenAndTheTableRefusesWhatItChecks) {
  run_blocking(insert_and_list());
}

// 205 logs of one organization are seeded. WITH ORDINALITY numbers them from 1, so ids[i] starts
// at 1800000000 + i + 1 seconds.
asio::awaitable<void> paging() {
  auto pool = co_await make_pool();
  PgRequestLogRepo repo(pool);
  auto t = co_await seed_tenant(pool);
  constexpr pg::Statement kSeed{
      .sql = "INSERT INTO kestro.request_logs (id, request_id, organization_id, status, "
             "http_status, started_at) SELECT id, 'corr', $2, 'success', 200, "
             "to_timestamp(1800000000 + n) FROM unnest($1::text[]) WITH ORDINALITY AS a(id, n)"};
  std::vector<std::string> ids;
  for (int i = 0; i < 205; ++i) ids.push_back(RequestLogId::new_id().str());
  auto seeded = co_await pool.execute(kSeed, ids, t.org);
  KESTRO_CO_ASSERT(seeded.has_value()) << seeded.error().describe();
  std::vector<std::string> descending = ids;
  // The expected walk order: id strings, largest first.
  std::sort(descending.rbegin(), descending.rend());

  struct Case {
    std::string name;
    std::uint32_t limit;
    std::size_t items;
  };
  // A limit of 0 gives one row and 1000 gives 200. With 205 rows both pages have more, and
  // next_cursor is the last item's id.
  for (const auto& c : std::vector<Case>{{"zero is one", 0, 1}, {"1000 is 200", 1000, 200}}) {
    SCOPED_TRACE(c.name);
    const RequestLogQuery q{.organization_id = t.org, .limit = c.limit};
    auto page = co_await repo.list(q);
    KESTRO_CO_ASSERT(page.has_value()) << error_of(page);
    EXPECT_EQ(page->items.size(), c.items);
    EXPECT_TRUE(page->has_more);
    EXPECT_EQ(page->next_cursor, page->items.back().id);
  }

  // Walking with the cursor visits every row once in descending id order.
  std::vector<std::string> walked;
  // With limit 7 the 205 rows take 29 full pages and one page of 2. The guard only stops a walk
  // whose has_more never clears.
  RequestLogQuery q{.organization_id = t.org, .limit = 7};
  for (int guard = 0; guard < 100; ++guard) {
    auto page = co_await repo.list(q);
    KESTRO_CO_ASSERT(page.has_value()) << error_of(page);
    for (const auto& item : page->items) walked.push_back(item.id.str());
    if (!page->has_more) break;
    q.cursor = page->next_cursor;
  }
  // Equality with the full descending list shows that no row was skipped or repeated across page
  // boundaries.
  EXPECT_EQ(walked, descending);

  // Exactly `limit` matching rows: no look-ahead row, no cursor. The window is inclusive.
  const RequestLogQuery window{.organization_id = t.org,
                               .from = at_unix(1'800'000'001),
                               .to = at_unix(1'800'000'003),
                               .limit = 3};
  // The window 1800000001 to 1800000003 holds rows n = 1, 2 and 3, the first three ids. With limit
  // 3 there is no fourth row to look ahead to.
  auto exact = co_await repo.list(window);
  KESTRO_CO_ASSERT(exact.has_value()) << error_of(exact);
  EXPECT_EQ(exact->items.size(), 3u);
  EXPECT_FALSE(exact->has_more);
  EXPECT_EQ(exact->next_cursor, std::nullopt);
  // from equal to to at 1800000005 matches only row n = 5, which is ids[4].
  const RequestLogQuery instant{.organization_id = t.org,
                                .from = at_unix(1'800'000'005),
                                .to = at_unix(1'800'000'005)};
  auto one = co_await repo.list(instant);
  KESTRO_CO_ASSERT(one.has_value()) << error_of(one);
  KESTRO_CO_ASSERT(one->items.size() == 1u);
  EXPECT_EQ(one->items.front().id.str(), ids[4]);
}

TEST(PgRequestLogRepo, PagesFollowDescendingIdWithinAnInclusiveWindow) {
  run_blocking(paging());
}

asio::awaitable<void> malformed_rows() {
  auto pool = co_await make_pool();
  auto t = co_await seed_tenant(pool);
  // The valid row has status error and latency 4294967295, the largest unsigned 32-bit value, so
  // the latency case can exceed it by one.
  const identity_testing::LiteralRow valid = {
      {"id", "'" + RequestLogId::new_id().str() + "'"},
      {"request_id", "'corr'"},
      {"organization_id", "'" + t.org.str() + "'"},
      {"api_key_id", "NULL::text"},
      {"status", "'error'"},
      {"http_status", "502"},
      {"error_code", "NULL::text"},
      {"requested_mode", "'auto'"},
      {"selected_provider_id", "NULL::text"},
      {"selected_model_id", "NULL::text"},
      {"model", "NULL::text"},
      {"route_decision_json", "NULL::text"},
      {"end_user_id", "NULL::text"},
      {"tokens_input", "NULL::int8"},
      {"tokens_output", "NULL::int8"},
      {"latency_ms", "4294967295::int8"},
      {"started_at", "now()"},
      {"finished_at", "NULL::timestamptz"},
  };
  // Each case swaps one column's literal. Ids one character short fail parsing, and 'Auto' fails,
  // so the mode must match letter case exactly. 70000 exceeds a 16-bit HTTP status, and counters
  // may be neither negative nor above 32 bits.
  const std::vector<DecodeCase> cases = {
      {"valid", "", "", "ok"},
      {"short id", "id", "'req_1'", inconsistent("RequestLogId con formato inválido")},
      {"short key", "api_key_id", "'key_1'", inconsistent("ApiKeyId con formato inválido")},
      {"short provider", "selected_provider_id", "'prov_1'",
       inconsistent("ProviderId con formato inválido")},
      {"short model", "selected_model_id", "'mdl_1'", inconsistent("ModelId con formato inválido")},
      {"unknown status", "status", "'ok'", inconsistent("request_logs.status fuera del CHECK")},
      {"mode in upper case", "requested_mode", "'Auto'",
       inconsistent("request_logs.requested_mode fuera del CHECK")},
      {"HTTP status beyond 16 bits", "http_status", "70000",
       inconsistent("request_logs.http_status inválido")},
      {"negative counter", "tokens_input", "(-1)::int8",
       inconsistent("request_logs contador fuera de rango")},
      {"latency beyond 32 bits", "latency_ms", "4294967296::int8",
       inconsistent("request_logs contador fuera de rango")},
  };
  // decode_request_log is run on each built row.
  co_await money_testing::expect_decoding(pool, valid, cases, decode_request_log);
}

TEST(PgRequestLogRepo, RowsBreakingDomainRulesAreReportedAsInconsistent) {
  run_blocking(malformed_rows());
}

}  // namespace
}  // namespace pg_request_log_repo_pgtest
}  // namespace kestro::infra
