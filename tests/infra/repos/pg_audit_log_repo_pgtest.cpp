// The audit log: entries read back as written (values in the database's JSON form), refused
// appends store nothing, the table refuses every change, and pages neither skip nor repeat
// entries when identifier order and time order disagree.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/page_walk.hpp"
#include "infra/repos/pg_audit_log_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_audit_log_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::AuditLogEntry;
using app::AuditLogQuery;
using app::NewAuditLogEntry;
using app::RepositoryError;
using domain::AuditActorType;
using domain::AuditLogId;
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
using identity_testing::unique_suffix;
using identity_testing::walk_pages;
using testing_support::run_blocking;

// Fills every optional field. The actor id, resource id and request id suffix are made fresh on
// each call, so entries from separate calls differ. new_value is compact JSON, which the listing
// later returns respaced in the database's canonical form.
NewAuditLogEntry sample_entry(const domain::OrgId& org) {
  return {.organization_id = org,
          .actor_principal_id = domain::UserId::new_id().str(),
          .actor_type = AuditActorType::User,
          .action = "api_key.created",
          .resource_type = "api_key",
          .resource_id = domain::ApiKeyId::new_id().str(),
          .request_id = "req-" + unique_suffix(),
          .previous_value = std::nullopt,
          .new_value = R"({"label":"CI"})",
          .source_ip = "192.0.2.7",
          .user_agent = "console/1.0"};
}

// An entry with an id and time of the test's choosing, as the paging tests need.
asio::awaitable<void> insert_at(pg::Pool& pool, const domain::OrgId& org, const std::string& id,
                                domain::Timestamp occurred_at) {
  // Writes through the pool rather than the repository so the test can choose both the id and
  // occurred_at. The actor and action are constants, and the optional columns are left NULL.
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.audit_logs (id, organization_id, actor_principal_id, actor_type, "
             "action, resource_type, occurred_at) "
             "VALUES ($1, $2, 'usr_test', 'system', 'test.paged', 'thing', $3)"};
  auto done = co_await pool.execute(kInsert, id, org, occurred_at);
  // The streamed message, including done.error(), is only evaluated when the check fails, so it is
  // not read on success.
  EXPECT_TRUE(done.has_value()) << id << ": " << done.error().describe();
}

// Counts one organization's rows. Returns -1 when the query or the column read fails, so a caller
// expecting zero cannot pass by accident.
asio::awaitable<std::int64_t> count_entries(pg::Pool& pool, const domain::OrgId& org) {
  constexpr pg::Statement kCount{
      .sql = "SELECT count(*) AS n FROM kestro.audit_logs WHERE organization_id = $1"};
  auto row = co_await pool.query_one(kCount, org);
  EXPECT_TRUE(row.has_value()) << row.error().describe();
  if (!row) co_return -1;
  auto n = row->get<std::int64_t>("n");
  co_return n.value_or(-1);
}

// Appends one full entry and one bare entry, then checks that both come back through list() with a
// database-set time, canonical JSON text and nothing invented for the fields left out.
asio::awaitable<void> append_and_read_back() {
  auto pool = co_await make_pool();
  PgAuditLogRepo repo(pool);
  auto org = co_await seed_org(pool);

  auto full = sample_entry(org);
  // Deliberately uses uneven spacing and keys out of order; the expected value further down shows
  // the keys sorted and the spacing normalised.
  full.previous_value = R"({ "b" : 1,  "a": [1,2] })";
  auto full_id = co_await repo.append(full);
  KESTRO_CO_ASSERT(full_id.has_value()) << error_of(full_id);

  // Leaves resource_id, request_id, previous_value, source_ip and user_agent unset. new_value is
  // the JSON text null, which must come back as the string "null" and not as an absent value.
  NewAuditLogEntry bare{.organization_id = org,
                        .actor_principal_id = "bootstrap",
                        .actor_type = AuditActorType::System,
                        .action = "organization.created",
                        .resource_type = "organization",
                        .new_value = "null"};
  auto bare_id = co_await repo.append(bare);
  KESTRO_CO_ASSERT(bare_id.has_value()) << error_of(bare_id);
  EXPECT_NE(*bare_id, *full_id);

  // A default query has no time bounds, and its limit holds both entries, so the page is complete
  // and has_more is false.
  const AuditLogQuery everything;
  auto page_result = co_await repo.list(org, everything);
  auto page = found(std::move(page_result));
  KESTRO_CO_ASSERT(page.has_value());
  KESTRO_CO_ASSERT(page->items.size() == 2u);
  EXPECT_FALSE(page->has_more);

  // Both entries are stamped by the database at almost the same moment, so each item is matched by
  // id rather than by its position in the page.
  for (const auto& item : page->items) {
    SCOPED_TRACE(item.action);
    // Stamped by the database, not left at the epoch.
    EXPECT_GT(item.occurred_at, at_unix(1'600'000'000));
    if (item.id == *full_id) {
      // occurred_at is copied from the item because the database picks it; every other field must
      // match exactly.
      const AuditLogEntry expected{.id = *full_id,
                                   .organization_id = org,
                                   .actor_principal_id = full.actor_principal_id,
                                   .actor_type = AuditActorType::User,
                                   .action = full.action,
                                   .resource_type = full.resource_type,
                                   .resource_id = full.resource_id,
                                   .request_id = full.request_id,
                                   .occurred_at = item.occurred_at,
                                   // The database's canonical JSONB text.
                                   .previous_value = R"({"a": [1, 2], "b": 1})",
                                   .new_value = R"({"label": "CI"})"};
      EXPECT_EQ(item, expected);
    } else {
      // Any item whose id is not full_id is compared against an entry carrying bare_id, so an
      // unexpected id still fails the comparison.
      const AuditLogEntry expected{.id = *bare_id,
                                   .organization_id = org,
                                   .actor_principal_id = "bootstrap",
                                   .actor_type = AuditActorType::System,
                                   .action = "organization.created",
                                   .resource_type = "organization",
                                   .occurred_at = item.occurred_at,
                                   // JSON null is a value; an absent value stays absent.
                                   .new_value = "null"};
      EXPECT_EQ(item, expected);
    }
  }

  // The address and user agent are written, though the listing does not read them back.
  constexpr pg::Statement kClient{
      .sql = "SELECT source_ip::text AS ip, user_agent FROM kestro.audit_logs WHERE id = $1"};
  auto client = co_await pool.query_one(kClient, *full_id);
  KESTRO_CO_ASSERT(client.has_value()) << client.error().describe();
  EXPECT_EQ(client->get<std::string>("ip").value_or(""), "192.0.2.7/32");
  EXPECT_EQ(client->get<std::string>("user_agent").value_or(""), "console/1.0");
}

TEST(PgAuditLogRepo, AppendedEntriesReadBackWithDatabaseTimeAndCanonicalJson) {
  run_blocking(append_and_read_back());
}

// Each case is refused by the database and reported as a backend error carrying the sqlstate.
// 23503 is a foreign-key violation, raised here for an organization that was never seeded. 22P02
// is invalid text representation, raised both for malformed JSON and for an address the inet type
// cannot parse.
asio::awaitable<void> append_refusals() {
  auto pool = co_await make_pool();
  PgAuditLogRepo repo(pool);
  auto org = co_await seed_org(pool);
  struct Case {
    std::string name;
    NewAuditLogEntry entry;
    std::string outcome;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown organization", sample_entry(domain::OrgId::new_id()),
                   RepositoryError::backend("db error sqlstate=23503").debug()});
  auto not_json = sample_entry(org);
  not_json.new_value = "{label: CI}";
  cases.push_back(
      {"value not JSON", not_json, RepositoryError::backend("db error sqlstate=22P02").debug()});
  auto not_ip = sample_entry(org);
  not_ip.source_ip = "localhost";
  cases.push_back({"source address not an IP", not_ip,
                   RepositoryError::backend("db error sqlstate=22P02").debug()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = co_await repo.append(c.entry);
    EXPECT_EQ(error_of(r), c.outcome);
  }
  // Only the two refusals aimed at the seeded organization are covered by this count; the first
  // case targets an organization that does not exist.
  const auto stored = co_await count_entries(pool, org);
  EXPECT_EQ(stored, 0);
}

TEST(PgAuditLogRepo, RefusedAppendsStoreNothing) { run_blocking(append_refusals()); }

// Appends one entry, then sends raw UPDATE and DELETE statements past the repository. Each must
// fail with the database's append-only error, and the listing afterwards must equal the listing
// before.
asio::awaitable<void> append_only() {
  auto pool = co_await make_pool();
  PgAuditLogRepo repo(pool);
  auto org = co_await seed_org(pool);
  const auto entry = sample_entry(org);
  auto id = co_await repo.append(entry);
  KESTRO_CO_ASSERT(id.has_value()) << error_of(id);
  const AuditLogQuery everything;
  auto before_result = co_await repo.list(org, everything);
  auto before = found(std::move(before_result));
  KESTRO_CO_ASSERT(before.has_value());

  // Includes an update that sets occurred_at to itself, which shows the refusal does not depend on
  // any value actually changing.
  const std::vector<pg::Statement> changes = {
      {.sql = "UPDATE kestro.audit_logs SET action = 'tampered' WHERE id = $1"},
      {.sql = "UPDATE kestro.audit_logs SET occurred_at = occurred_at WHERE id = $1"},
      {.sql = "DELETE FROM kestro.audit_logs WHERE id = $1"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.sql);
    auto r = co_await pool.execute(change, *id);
    KESTRO_CO_ASSERT(!r.has_value());
    // P0001 is PostgreSQL's raise_exception code. The message is matched by substring, so any
    // surrounding text the database adds is tolerated.
    EXPECT_EQ(r.error().sqlstate, "P0001");
    EXPECT_NE(r.error().message.find("audit_logs is append-only"), std::string::npos)
        << r.error().message;
  }
  auto after_result = co_await repo.list(org, everything);
  auto after = found(std::move(after_result));
  KESTRO_CO_ASSERT(after.has_value());
  // Comparing whole items shows that no field was altered by any of the refused statements.
  EXPECT_EQ(after->items, before->items);
}

TEST(PgAuditLogRepo, TableRefusesEveryUpdateAndDelete) { run_blocking(append_only()); }

asio::awaitable<void> page_limits() {
  auto pool = co_await make_pool();
  PgAuditLogRepo repo(pool);
  // Inserts a batch of rows in one statement. $1 is the organization and $2 a text array of ids.
  // WITH ORDINALITY numbers the ids from one, so each row is one second later than the one before
  // and the times are unique and ordered.
  constexpr pg::Statement kSeed{
      .sql = "INSERT INTO kestro.audit_logs (id, organization_id, actor_principal_id, actor_type, "
             "action, resource_type, occurred_at) "
             "SELECT id, $1, 'usr_test', 'system', 'seed', 'thing', to_timestamp(1800000000 + n) "
             "FROM unnest($2::text[]) WITH ORDINALITY AS t(id, n)"};
  co_await expect_limit_clamped<AuditLogQuery>(pool, repo, kSeed, &AuditLogId::new_id);
}

TEST(PgAuditLogRepo, LimitIsClampedToOneThroughTwoHundred) { run_blocking(page_limits()); }

asio::awaitable<void> time_bounds() {
  auto pool = co_await make_pool();
  PgAuditLogRepo repo(pool);
  auto org = co_await seed_org(pool);
  // The three entries are one second apart and inserted in time order. Newest-first listing
  // therefore gives e3, e2, e1.
  const auto t1 = at_unix(1'700'000'001), t2 = at_unix(1'700'000'002), t3 = at_unix(1'700'000'003);
  const std::string e1 = AuditLogId::new_id().str(), e2 = AuditLogId::new_id().str(),
                    e3 = AuditLogId::new_id().str();
  co_await insert_at(pool, org, e1, t1);
  co_await insert_at(pool, org, e2, t2);
  co_await insert_at(pool, org, e3, t3);

  struct Case {
    std::string name;
    AuditLogQuery query;
    std::vector<std::string> ids;
    bool has_more;
  };
  // A query with no limit set uses the default, which holds all three. From after to is an empty
  // page, not an error. A limit of 2 against 3 matches reports has_more.
  const std::vector<Case> cases = {
      {"all, newest first", {.limit = 3}, {e3, e2, e1}, false},
      {"one fewer than matching", {.limit = 2}, {e3, e2}, true},
      {"from is inclusive", {.from = t2}, {e3, e2}, false},
      {"to is inclusive", {.to = t2}, {e2, e1}, false},
      {"from equal to to", {.from = t2, .to = t2}, {e2}, false},
      {"from after to", {.from = t3, .to = t1}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page_result = co_await repo.list(org, c.query);
    auto page = found(std::move(page_result));
    KESTRO_CO_ASSERT(page.has_value());
    EXPECT_EQ(ids_of(page->items), c.ids);
    EXPECT_EQ(page->has_more, c.has_more);
  }
  // Another organization's entries never show.
  auto other = co_await seed_org(pool);
  const AuditLogQuery everything;
  auto elsewhere_result = co_await repo.list(other, everything);
  auto elsewhere = found(std::move(elsewhere_result));
  KESTRO_CO_ASSERT(elsewhere.has_value());
  EXPECT_TRUE(elsewhere->items.empty());
  EXPECT_FALSE(elsewhere->has_more);
}

TEST(PgAuditLogRepo, ListsNewestFirstWithInclusiveTimeBounds) { run_blocking(time_bounds()); }

asio::awaitable<void> paging_walk() {
  auto pool = co_await make_pool();
  PgAuditLogRepo repo(pool);
  auto org = co_await seed_org(pool);
  const PagingRows rows = paging_rows("aud");
  // Per the header, these rows have identifier order and time order that disagree, so a cursor
  // that followed ids instead of time would skip or repeat rows.
  for (const auto& row : rows.rows) co_await insert_at(pool, org, row.id, row.at);

  const std::vector<std::uint32_t> page_sizes = {1, 2, 3, 6, 7, 8};
  // Every page size must reproduce rows.listing_order exactly. A skipped or repeated entry at any
  // page boundary changes the walked sequence.
  for (const std::uint32_t page_size : page_sizes) {
    SCOPED_TRACE("page size " + std::to_string(page_size));
    const AuditLogQuery query{.limit = page_size};
    auto walked = co_await walk_pages(repo, org, query);
    EXPECT_EQ(walked, rows.listing_order);
  }
  co_await expect_unknown_cursor_falls_back<AuditLogQuery, AuditLogId>(repo, org, rows);
}

TEST(PgAuditLogRepo, PagesFollowTimeOrderWithoutSkippingOrRepeating) {
  run_blocking(paging_walk());
}

// Rows the schema accepts but the record cannot hold, built as literal rows so the table keeps
// no broken entry.
asio::awaitable<void> decode_refusals() {
  auto pool = co_await make_pool();
  // Selects literal values instead of reading the table; the aliases are the columns
  // decode_audit_log_row reads, with the JSON values as text. $4 may be NULL, which the last case
  // uses.
  constexpr pg::Statement kRow{
      .sql = "SELECT $1::text AS id, $2::text AS organization_id, "
             "'usr_x'::text AS actor_principal_id, $3::text AS actor_type, $4::text AS action, "
             "'thing'::text AS resource_type, NULL::text AS resource_id, "
             "NULL::text AS request_id, now() AS occurred_at, "
             "NULL::text AS previous_value_text, '{}'::jsonb::text AS new_value_text"};
  const std::string good_id = AuditLogId::new_id().str();
  const std::string good_org = domain::OrgId::new_id().str();
  struct Case {
    std::string name;
    std::string id;
    std::string org;
    std::string actor_type;
    std::optional<std::string> action;
    std::string outcome;
  };
  // A success reads as "ok". Actor types are compared case-sensitively, so "User" is refused like
  // "robot". A NULL action fails while the column is read, as a backend "column error", and not as
  // an inconsistency.
  const std::vector<Case> cases = {
      {"well formed", good_id, good_org, "api_key", "x", "ok"},
      {"id one character short", identity_testing::short_id("aud"), good_org, "user", "x",
       inconsistent("AuditLogId con formato inválido")},
      {"id of another kind", domain::SecurityEventId::new_id().str(), good_org, "user", "x",
       inconsistent("AuditLogId con formato inválido")},
      {"organization id malformed", good_id, identity_testing::short_id("org"), "user", "x",
       inconsistent("OrgId con formato inválido")},
      {"actor type outside the set", good_id, good_org, "robot", "x",
       inconsistent("actor_type fuera del CHECK")},
      {"actor type in another case", good_id, good_org, "User", "x",
       inconsistent("actor_type fuera del CHECK")},
      {"action NULL", good_id, good_org, "user", std::nullopt,
       RepositoryError::backend("column error").debug()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = co_await pool.query_one(kRow, c.id, c.org, c.actor_type, c.action);
    KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
    // Calls the decoder directly on the selected row, so only decoding is under test and nothing
    // is stored.
    EXPECT_EQ(error_of(decode_audit_log_row(*row)), c.outcome);
  }
}

TEST(PgAuditLogRepo, DecoderRefusesRowsThatBreakTheRecord) { run_blocking(decode_refusals()); }

asio::awaitable<void> broken_row_in_list() {
  auto pool = co_await make_pool();
  PgAuditLogRepo repo(pool);
  auto org = co_await seed_org(pool);
  // Passes the table's prefix check, fails the decoder; the oldest entry of its organization.
  const std::string broken = identity_testing::short_id("aud");
  const std::string sound = AuditLogId::new_id().str();
  // broken is 100 seconds older than sound, so newest-first it sits second, behind the sound
  // entry.
  const auto broken_at = at_unix(1'700'000'000), sound_at = at_unix(1'700'000'100);
  co_await insert_at(pool, org, broken, broken_at);
  co_await insert_at(pool, org, sound, sound_at);

  // As the look-ahead row it is only counted, never decoded.
  const AuditLogQuery one{.limit = 1};
  auto first_result = co_await repo.list(org, one);
  auto first = found(std::move(first_result));
  KESTRO_CO_ASSERT(first.has_value());
  // With limit 1 the page holds only the sound entry, while has_more still reports the broken row
  // behind it.
  EXPECT_EQ(first->items.size(), 1u);
  EXPECT_TRUE(first->has_more);
  // Within the page it fails the whole call.
  const AuditLogQuery two{.limit = 2};
  auto both = co_await repo.list(org, two);
  // A limit of 2 brings the broken row into the page, and the whole call fails with no partial
  // page returned.
  EXPECT_EQ(error_of(both), inconsistent("AuditLogId con formato inválido"));
}

TEST(PgAuditLogRepo, BrokenRowFailsThePageThatHoldsIt) { run_blocking(broken_row_in_list()); }

}  // namespace
}  // namespace pg_audit_log_repo_pgtest
}  // namespace kestro::infra
