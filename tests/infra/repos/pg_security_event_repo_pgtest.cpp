// Security events: events read back as recorded, events without an organization are kept but
// never listed, deleted keys and users leave their events behind, the filters are exact, and
// pages neither skip nor repeat events when identifier order and time order disagree.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/page_walk.hpp"
#include "infra/repos/pg_security_event_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_security_event_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::NewSecurityEvent;
using app::RepositoryError;
using app::SecurityEvent;
using app::SecurityEventQuery;
using domain::SecurityDecision;
using domain::SecurityEventId;
using domain::Severity;
using identity_testing::at_unix;
using identity_testing::error_of;
using identity_testing::expect_limit_clamped;
using identity_testing::expect_unknown_cursor_falls_back;
using identity_testing::found;
using identity_testing::ids_of;
using identity_testing::inconsistent;
using identity_testing::make_pool;
using identity_testing::paging_rows;
using identity_testing::PagingRows;
using identity_testing::seed_org;
using identity_testing::seed_user;
using identity_testing::short_id;
using identity_testing::unique_suffix;
using identity_testing::walk_pages;
using testing_support::run_blocking;

// A live key of `org` owned by `owner`.
asio::awaitable<domain::ApiKeyId> seed_api_key(pg::Pool& pool, const domain::OrgId& org,
                                               const domain::UserId& owner) {
  // Each call gives the prefix a fresh suffix. A failed insert is only recorded through
  // EXPECT_TRUE, and the new id is returned anyway.
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.api_keys (id, organization_id, owner_user_id, label, prefix, "
             "secret_hash) VALUES ($1, $2, $3, 'test key', $4, 'hash')"};
  auto id = domain::ApiKeyId::new_id();
  const std::string prefix = "ak_" + unique_suffix();
  auto done = co_await pool.execute(kInsert, id, org, owner, prefix);
  EXPECT_TRUE(done.has_value()) << done.error().describe();
  co_return id;
}

// An event with an id, time, severity and kind of the test's choosing.
asio::awaitable<void> insert_at(pg::Pool& pool, const domain::OrgId& org, const std::string& id,
                                domain::Timestamp occurred_at, Severity severity,
                                const std::string& kind) {
  // Raw SQL lets the test choose the id and occurred_at, which record does not take. The decision
  // here is 'log' on every call, and the severity is stored as its text().
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.security_events (id, organization_id, event_kind, severity, "
             "decision, occurred_at) VALUES ($1, $2, $3, $4, 'log', $5)"};
  auto done = co_await pool.execute(kInsert, id, org, kind, severity.text(), occurred_at);
  EXPECT_TRUE(done.has_value()) << id << ": " << done.error().describe();
}

// One event with every optional field and one with none are recorded, then listed and matched by
// id.
asio::awaitable<void> record_and_read_back() {
  auto pool = co_await make_pool();
  PgSecurityEventRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto user = co_await seed_user(pool, org);
  auto key = co_await seed_api_key(pool, org, user);

  // Metadata with odd spacing and key order checks that it comes back in the database's rendering.
  const NewSecurityEvent full{.organization_id = org,
                              .request_id = "req-" + unique_suffix(),
                              .api_key_id = key,
                              .user_id = user,
                              .event_kind = "guardrail.pii_detected",
                              .severity = Severity::High,
                              .decision = SecurityDecision::Redact,
                              .rule_id = "srl_custom_7",
                              .metadata = R"({ "z": 1, "a" :"b" })"};
  auto full_id = co_await repo.record(full);
  KESTRO_CO_ASSERT(full_id.has_value()) << error_of(full_id);
  // Only the required fields are set: no request, key, user, rule or metadata.
  const NewSecurityEvent bare{.organization_id = org,
                              .event_kind = "auth.policy_denied",
                              .severity = Severity::Info,
                              .decision = SecurityDecision::Allow};
  auto bare_id = co_await repo.record(bare);
  KESTRO_CO_ASSERT(bare_id.has_value()) << error_of(bare_id);

  const SecurityEventQuery everything;
  auto page_result = co_await repo.list(org, everything);
  auto page = found(std::move(page_result));
  KESTRO_CO_ASSERT(page.has_value());
  KESTRO_CO_ASSERT(page->items.size() == 2u);
  EXPECT_FALSE(page->has_more);
  // The order of the two items is not assumed; each is matched to its expectation by id.
  for (const auto& item : page->items) {
    SCOPED_TRACE(item.event_kind);
    // NewSecurityEvent carries no time, so the store stamps one. The bound only shows that a time
    // later than 1600000000 seconds was set.
    EXPECT_GT(item.occurred_at, at_unix(1'600'000'000));  // stamped by the database
    if (item.id == *full_id) {
      const SecurityEvent expected{.id = *full_id,
                                   .organization_id = org,
                                   .request_id = full.request_id,
                                   .api_key_id = key,
                                   .user_id = user,
                                   .event_kind = "guardrail.pii_detected",
                                   .severity = Severity::High,
                                   .decision = SecurityDecision::Redact,
                                   .rule_id = "srl_custom_7",
                                   .metadata = R"({"a": "b", "z": 1})",
                                   .occurred_at = item.occurred_at};
      EXPECT_EQ(item, expected);
    } else {
      const SecurityEvent expected{.id = *bare_id,
                                   .organization_id = org,
                                   .event_kind = "auth.policy_denied",
                                   .severity = Severity::Info,
                                   .decision = SecurityDecision::Allow,
                                   .metadata = "{}",  // absent metadata is the empty object
                                   .occurred_at = item.occurred_at};
      EXPECT_EQ(item, expected);
    }
  }
}

TEST(PgSecurityEventRepo, RecordedEventsReadBackWithEmptyObjectForMissingMetadata) {
  run_blocking(record_and_read_back());
}

// The event is recorded with no organization. A raw count confirms it is stored, and listing the
// seeded organization with the same kind filter gives an empty page.
asio::awaitable<void> without_organization() {
  auto pool = co_await make_pool();
  PgSecurityEventRepo repo(pool);
  auto org = co_await seed_org(pool);
  const std::string request_id = "req-" + unique_suffix();
  const NewSecurityEvent event{.request_id = request_id,
                               .event_kind = "login.failed",
                               .severity = Severity::Medium,
                               .decision = SecurityDecision::Block};
  auto stored = co_await repo.record(event);
  KESTRO_CO_ASSERT(stored.has_value()) << error_of(stored);

  constexpr pg::Statement kFind{
      .sql = "SELECT count(*) AS n FROM kestro.security_events "
             "WHERE id = $1 AND organization_id IS NULL AND request_id = $2"};
  auto row = co_await pool.query_one(kFind, *stored, request_id);
  KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
  // value_or(-1) makes a missing count fail the comparison.
  EXPECT_EQ(row->get<std::int64_t>("n").value_or(-1), 1);

  const SecurityEventQuery same_kind{.event_kind = "login.failed"};
  auto listed_result = co_await repo.list(org, same_kind);
  auto listed = found(std::move(listed_result));
  KESTRO_CO_ASSERT(listed.has_value());
  EXPECT_TRUE(listed->items.empty());
}

TEST(PgSecurityEventRepo, EventWithoutOrganizationIsStoredButNeverListed) {
  run_blocking(without_organization());
}

// All cases share one request_id, so a final count of zero shows that none of the refused records
// left a row.
asio::awaitable<void> record_refusals() {
  auto pool = co_await make_pool();
  PgSecurityEventRepo repo(pool);
  auto org = co_await seed_org(pool);
  const std::string request_id = "req-" + unique_suffix();
  const NewSecurityEvent base{.organization_id = org,
                              .request_id = request_id,
                              .event_kind = "api_key.auth_denied",
                              .severity = Severity::Low,
                              .decision = SecurityDecision::Block};
  const std::string fk = RepositoryError::backend("db error sqlstate=23503").debug();
  struct Case {
    std::string name;
    NewSecurityEvent event;
    std::string outcome;
  };
  std::vector<Case> cases;
  // Each case copies base and changes one field.
  auto unknown_org = base;
  unknown_org.organization_id = domain::OrgId::new_id();
  cases.push_back({"unknown organization", unknown_org, fk});
  auto unknown_key = base;
  unknown_key.api_key_id = domain::ApiKeyId::new_id();
  cases.push_back({"unknown API key", unknown_key, fk});
  auto unknown_user = base;
  unknown_user.user_id = domain::UserId::new_id();
  cases.push_back({"unknown user", unknown_user, fk});
  auto not_json = base;
  // Unquoted keys make this invalid JSON, refused with 22P02, invalid text representation.
  not_json.metadata = "{route: /v1}";
  cases.push_back(
      {"metadata not JSON", not_json, RepositoryError::backend("db error sqlstate=22P02").debug()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = co_await repo.record(c.event);
    EXPECT_EQ(error_of(r), c.outcome);
  }
  constexpr pg::Statement kCount{
      .sql = "SELECT count(*) AS n FROM kestro.security_events WHERE request_id = $1"};
  auto row = co_await pool.query_one(kCount, request_id);
  KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
  EXPECT_EQ(row->get<std::int64_t>("n").value_or(-1), 0);
}

TEST(PgSecurityEventRepo, RefusedRecordsStoreNothing) { run_blocking(record_refusals()); }

// The key is deleted while its owning user still exists. After each deletion the event is listed
// again.
asio::awaitable<void> deleted_key_and_user() {
  auto pool = co_await make_pool();
  PgSecurityEventRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto user = co_await seed_user(pool, org);
  auto key = co_await seed_api_key(pool, org, user);
  const NewSecurityEvent event{.organization_id = org,
                               .api_key_id = key,
                               .user_id = user,
                               .event_kind = "api_key.auth_denied",
                               .severity = Severity::Medium,
                               .decision = SecurityDecision::Block};
  auto recorded = co_await repo.record(event);
  KESTRO_CO_ASSERT(recorded.has_value()) << error_of(recorded);

  // Plain SQL deletes remove the rows outright.
  constexpr pg::Statement kDeleteKey{.sql = "DELETE FROM kestro.api_keys WHERE id = $1"};
  constexpr pg::Statement kDeleteUser{.sql = "DELETE FROM kestro.users WHERE id = $1"};
  auto key_gone = co_await pool.execute(kDeleteKey, key);
  KESTRO_CO_ASSERT(key_gone.has_value()) << key_gone.error().describe();
  const SecurityEventQuery everything;
  auto after_key_result = co_await repo.list(org, everything);
  auto after_key = found(std::move(after_key_result));
  KESTRO_CO_ASSERT(after_key.has_value() && after_key->items.size() == 1u);
  // The event survives the key's deletion with api_key_id cleared and user_id kept.
  EXPECT_EQ(after_key->items[0].api_key_id, std::nullopt);
  EXPECT_EQ(after_key->items[0].user_id, user);

  auto user_gone = co_await pool.execute(kDeleteUser, user);
  KESTRO_CO_ASSERT(user_gone.has_value()) << user_gone.error().describe();
  auto after_user_result = co_await repo.list(org, everything);
  auto after_user = found(std::move(after_user_result));
  KESTRO_CO_ASSERT(after_user.has_value() && after_user->items.size() == 1u);
  EXPECT_EQ(after_user->items[0].id, *recorded);
  // After the user goes too, the same event remains with user_id cleared.
  EXPECT_EQ(after_user->items[0].user_id, std::nullopt);
}

TEST(PgSecurityEventRepo, DeletingTheKeyOrUserKeepsTheEventAndClearsTheId) {
  run_blocking(deleted_key_and_user());
}

asio::awaitable<void> filters() {
  auto pool = co_await make_pool();
  PgSecurityEventRepo repo(pool);
  auto org = co_await seed_org(pool);
  // Three events one second apart; the expected lists run newest first by occurred_at.
  const auto t1 = at_unix(1'700'000'001), t2 = at_unix(1'700'000'002), t3 = at_unix(1'700'000'003);
  const std::string high = SecurityEventId::new_id().str(),
                    critical = SecurityEventId::new_id().str(),
                    other_kind = SecurityEventId::new_id().str();
  const std::string kind = "auth.rate_limited", longer_kind = "auth.rate_limited.backend";
  co_await insert_at(pool, org, high, t1, Severity::High, kind);
  co_await insert_at(pool, org, critical, t2, Severity::Critical, kind);
  co_await insert_at(pool, org, other_kind, t3, Severity::High, longer_kind);

  struct Case {
    std::string name;
    SecurityEventQuery query;
    std::vector<std::string> ids;
    bool has_more;
  };
  // Limit 3 equals the matching count, so has_more is false; limit 2 leaves one over and sets it.
  // Severity High excludes Critical. The kind is compared literally, so % is no wildcard and the
  // longer kind never matches. Both time bounds include their instant.
  const std::vector<Case> cases = {
      {"all, newest first", {.limit = 3}, {other_kind, critical, high}, false},
      {"one fewer than matching", {.limit = 2}, {other_kind, critical}, true},
      {"severity high only, not critical", {.severity = Severity::High}, {other_kind, high}, false},
      {"exact kind, no prefix match", {.event_kind = "auth.rate_limited"}, {critical, high}, false},
      {"kind is no pattern", {.event_kind = "auth.rate_limited%"}, {}, false},
      {"from is inclusive", {.from = t2}, {other_kind, critical}, false},
      {"to is inclusive", {.to = t2}, {critical, high}, false},
      {"from equal to to", {.from = t2, .to = t2}, {critical}, false},
      {"filters combine",
       {.from = t1, .to = t2, .severity = Severity::High, .event_kind = "auth.rate_limited"},
       {high},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page_result = co_await repo.list(org, c.query);
    auto page = found(std::move(page_result));
    KESTRO_CO_ASSERT(page.has_value());
    EXPECT_EQ(ids_of(page->items), c.ids);
    EXPECT_EQ(page->has_more, c.has_more);
  }
}

TEST(PgSecurityEventRepo, FiltersBySeverityKindAndInclusiveTimeBounds) {
  run_blocking(filters());
}

asio::awaitable<void> page_limits() {
  auto pool = co_await make_pool();
  PgSecurityEventRepo repo(pool);
  constexpr pg::Statement kSeed{
      .sql = "INSERT INTO kestro.security_events (id, organization_id, event_kind, decision, "
             "occurred_at) "
             "SELECT id, $1, 'seed', 'log', to_timestamp(1800000000 + n) "
             "FROM unnest($2::text[]) WITH ORDINALITY AS t(id, n)"};
  // The helper receives the bulk seed, whose parameters are the organization and then the id
  // array, along with the id factory. Severity is left out of this insert.
  co_await expect_limit_clamped<SecurityEventQuery>(pool, repo, kSeed, &SecurityEventId::new_id);
}

TEST(PgSecurityEventRepo, LimitIsClampedToOneThroughTwoHundred) { run_blocking(page_limits()); }

asio::awaitable<void> paging_walk() {
  auto pool = co_await make_pool();
  PgSecurityEventRepo repo(pool);
  auto org = co_await seed_org(pool);
  // paging_rows supplies the rows with their ids and times, and the order the listing must
  // produce.
  const PagingRows rows = paging_rows("sec");
  const std::string kind = "test.paged";
  // Even-indexed rows are High, so the High walk covers rows 0, 2, 4 and 6.
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    // Every other event is high, so the severity filter pages over gaps.
    const Severity severity = i % 2 == 0 ? Severity::High : Severity::Low;
    co_await insert_at(pool, org, rows.rows[i].id, rows.rows[i].at, severity, kind);
  }
  const std::string &oldest = rows.rows[0].id, &tie_m = rows.rows[2].id,
                    &tie_7 = rows.rows[4].id, &late_y = rows.rows[6].id;
  // The High walk is expected as rows 2, 4, 6 and then 0, not in index order.
  const std::vector<std::string> high_order = {tie_m, tie_7, late_y, oldest};

  // Sizes from 1 to 8 move the page boundaries across different rows; each size walks both the
  // full and the High listing.
  const std::vector<std::uint32_t> page_sizes = {1, 2, 3, 6, 7, 8};
  for (const std::uint32_t page_size : page_sizes) {
    SCOPED_TRACE("page size " + std::to_string(page_size));
    const SecurityEventQuery all{.limit = page_size};
    auto walked = co_await walk_pages(repo, org, all);
    EXPECT_EQ(walked, rows.listing_order);
    const SecurityEventQuery high{.severity = Severity::High, .limit = page_size};
    auto walked_high = co_await walk_pages(repo, org, high);
    EXPECT_EQ(walked_high, high_order);
  }
  // The helper checks what list does with a cursor id that is not stored.
  co_await expect_unknown_cursor_falls_back<SecurityEventQuery, SecurityEventId>(repo, org, rows);
}

TEST(PgSecurityEventRepo, PagesFollowTimeOrderWithoutSkippingOrRepeating) {
  run_blocking(paging_walk());
}

// Rows the schema accepts but the record cannot hold, built as literal rows.
asio::awaitable<void> decode_refusals() {
  auto pool = co_await make_pool();
  // The SELECT builds a row straight from parameters with no table involved, so the schema's
  // checks never run on it.
  constexpr pg::Statement kRow{
      .sql = "SELECT $1::text AS id, $2::text AS organization_id, NULL::text AS request_id, "
             "$3::text AS api_key_id, $4::text AS user_id, $5::text AS event_kind, "
             "$6::text AS severity, $7::text AS decision, NULL::text AS rule_id, "
             "'{}'::jsonb::text AS metadata_text, now() AS occurred_at"};
  struct Row {
    // The defaults form a well-formed row; each case changes one or more fields through with.
    std::string id = SecurityEventId::new_id().str();
    std::optional<std::string> org = domain::OrgId::new_id().str();
    std::optional<std::string> key = domain::ApiKeyId::new_id().str();
    std::optional<std::string> user = domain::UserId::new_id().str();
    std::optional<std::string> kind = "x";
    std::string severity = "low";
    std::string decision = "block";
  };
  struct Case {
    std::string name;
    Row row;
    std::string outcome;
  };
  const auto with = [](auto change) {
    Row row;
    change(row);
    return row;
  };
  // Organization, key and user may all be NULL and still decode. The user id is built by hand
  // rather than with short_id and is still refused. "Block" fails where the default "block"
  // passes, so the decision must match letter case. A NULL kind fails as a backend column error,
  // not as an inconsistency.
  const std::vector<Case> cases = {
      {"well formed", Row{}, "ok"},
      {"no organization, key or user", with([](Row& r) { r.org = r.key = r.user = std::nullopt; }),
       "ok"},
      {"id one character short", with([](Row& r) { r.id = short_id("sec"); }),
       inconsistent("SecurityEventId con formato inválido")},
      {"organization id malformed", with([](Row& r) { r.org = short_id("org"); }),
       inconsistent("OrgId con formato inválido")},
      {"API key id malformed", with([](Row& r) { r.key = short_id("key"); }),
       inconsistent("ApiKeyId con formato inválido")},
      {"user id malformed", with([](Row& r) { r.user = "usr_" + std::string(26, '1'); }),
       inconsistent("UserId con formato inválido")},
      {"severity outside the set", with([](Row& r) { r.severity = "severe"; }),
       inconsistent("severity fuera del CHECK")},
      {"decision outside the set", with([](Row& r) { r.decision = "Block"; }),
       inconsistent("decision fuera del CHECK")},
      {"kind NULL", with([](Row& r) { r.kind = std::nullopt; }),
       RepositoryError::backend("column error").debug()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Row& r = c.row;
    auto row = co_await pool.query_one(kRow, r.id, r.org, r.key, r.user, r.kind, r.severity,
                                       r.decision);
    KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
    // The decoder is called directly on the row, without the repository.
    EXPECT_EQ(error_of(decode_security_event_row(*row)), c.outcome);
  }
}

TEST(PgSecurityEventRepo, DecoderRefusesRowsThatBreakTheRecord) {
  run_blocking(decode_refusals());
}

}  // namespace
}  // namespace pg_security_event_repo_pgtest
}  // namespace kestro::infra
