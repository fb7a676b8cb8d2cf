// The catalog-oracle stores: events, change proposals and snapshots read back as written; the
// exact filters; decisions, the conditional one included; expiry; snapshots stored once per
// version; every decoder label; and pages that neither skip nor repeat rows when identifier
// order and time order disagree, at several page sizes, with and without a filter.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/literal_row.hpp"
#include "infra/repos/page_walk.hpp"
#include "infra/repos/pg_catalog_proposal_repo.hpp"
#include "infra/repos/pg_catalog_snapshot_repo.hpp"
#include "infra/repos/pg_oracle_event_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_oracle_repos_pgtest {
namespace {

namespace asio = boost::asio;
using app::CatalogProposal;
using app::CatalogProposalQuery;
using app::NewCatalogProposal;
using app::NewOracleEvent;
using app::OracleEventQuery;
using app::RepositoryError;
using domain::CatalogProposalId;
using domain::OracleEventId;
using domain::ProposalStatus;
using domain::Severity;
using identity_testing::at_unix;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::ids_of;
using identity_testing::inconsistent;
using identity_testing::literal_row_sql;
using identity_testing::LiteralRow;
using identity_testing::make_pool;
using identity_testing::paging_rows;
using identity_testing::PagingRows;
using identity_testing::seed_org;
using identity_testing::seed_user;
using identity_testing::unique_suffix;
using testing_support::run_blocking;

// Walks a plain list the way a client does: the next page starts after the last item, and the
// listing ends with a page that is not full. The ids in the order they came.
template <typename List>
asio::awaitable<std::vector<std::string>> walk(List list, std::uint32_t page_size) {
  // Collects ids across every page in the order they arrive. On a failed call the partial list is
  // still returned, so the caller's comparison shows how far the walk got before it broke.
  std::vector<std::string> ids;
  // Empty on the first call, so the first page starts at the top. Afterwards it holds the last id
  // of the previous page, and the lister passes that id to the repository as the `after` cursor.
  std::optional<std::string> after;
  // The cap of 1000 pages bounds a walk whose cursor never moves on, so such a walk fails the test
  // instead of hanging.
  for (int page = 0; page < 1000; ++page) {
    auto items = co_await list(after, page_size);
    // A failed list call is recorded as a test failure and ends the walk with the ids gathered so
    // far.
    if (!items) {
      ADD_FAILURE() << "list failed: " << items.error().debug();
      co_return ids;
    }
    for (const auto& item : *items) ids.push_back(item.id.str());
    // A page shorter than the requested size ends the walk. If the last page happens to be exactly
    // full, one more call returns an empty page, and that page ends the walk. For example, 6 ids
    // at size 3 give pages of 3, 3 and 0, so there are three calls.
    if (items->size() < page_size) co_return ids;
    // The next page must begin strictly after this id in the repository's order. A repeated or
    // skipped row at a page boundary therefore shows up in the collected list.
    after = items->back().id.str();
  }
  // Reached only after 1000 full pages in a row.
  ADD_FAILURE() << "the pages never ended";
  co_return ids;
}

// ---- Oracle events ----

asio::awaitable<void> insert_event_at(pg::Pool& pool, const std::string& id,
                                      domain::Timestamp at, const std::string& kind) {
  // Writes the row directly with an explicit `received_at`, so the test decides the time order
  // independently of the id order. The source and the empty payload are fixed, and severity is
  // left out of the insert.
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.oracle_events (id, source, kind, payload, received_at) "
             "VALUES ($1, 'test', $2, '{}', $3)"};
  auto done = co_await pool.execute(kInsert, id, kind, at);
  // A non-fatal check, so one bad row does not stop the rest of the seeding.
  EXPECT_TRUE(done.has_value()) << id << ": " << done.error().describe();
}

// Round-trips one event through the repository. It checks the returned fields, the raw stored
// severity text, a find by id, and a lookup of an id that was never stored.
asio::awaitable<void> event_insert_and_find() {
  auto pool = co_await make_pool();
  PgOracleEventRepo repo(pool);
  NewOracleEvent event{.source = "catalog_sync",
                       .kind = "invalid_signature",
                       .payload = R"({"description":"x","n":[1,2.5]})",
                       .severity = Severity::High};
  auto inserted_result = co_await repo.insert(event);
  // `found` turns the repository result into something that is tested with `has_value` before it
  // is dereferenced.
  auto inserted = found(std::move(inserted_result));
  KESTRO_CO_ASSERT(inserted.has_value());
  // The id is assigned on insert, not supplied by the caller, and carries the event prefix.
  EXPECT_TRUE(inserted->id.str().starts_with("orc_"));
  EXPECT_EQ(inserted->source, "catalog_sync");
  EXPECT_EQ(inserted->kind, "invalid_signature");
  EXPECT_EQ(inserted->severity, Severity::High);
  // The payload comes back as jsonb renders it rather than as written. Shorter keys sort first, so
  // "n" precedes "description", and spaces are added after separators.
  EXPECT_EQ(inserted->payload, R"({"n": [1, 2.5], "description": "x"})");  // jsonb's own print
  // `received_at` is filled in on insert. It only has to lie after a fixed floor, which shows that
  // it was set at all.
  EXPECT_GT(inserted->received_at, at_unix(1'700'000'000));

  // Reads the column with plain SQL, bypassing the decoder, to pin the stored label itself.
  constexpr pg::Statement kSeverityText{
      .sql = "SELECT severity FROM kestro.oracle_events WHERE id = $1"};
  auto stored = co_await pool.query_one(kSeverityText, inserted->id);
  KESTRO_CO_ASSERT(stored.has_value());
  // The enum is stored as its lower-case label, so `Severity::High` appears as "high".
  EXPECT_EQ(stored->get<std::string>("severity").value_or(""), "high");

  auto again_result = co_await repo.find(inserted->id);
  auto again = found(std::move(again_result));
  KESTRO_CO_ASSERT(again.has_value());
  // The row that `find` returns equals the one `insert` returned in every field, so insert reports
  // the stored row and not just its input.
  EXPECT_EQ(*again, *inserted);

  // An id that was never stored is a success carrying no row, not an error. `error_of` reports
  // "ok" for any success.
  auto missing = co_await repo.find(OracleEventId::new_id());
  EXPECT_EQ(error_of(missing), "ok");
  EXPECT_EQ(missing.value_or(std::nullopt), std::nullopt);
}

TEST(PgOracleEventRepo, InsertsAndFindsEvents) { run_blocking(event_insert_and_find()); }

// A payload that is not JSON makes the insert fail with a backend error. Listing by a kind unique
// to this run then proves that no row was left behind.
asio::awaitable<void> event_refuses_text_payload() {
  auto pool = co_await make_pool();
  PgOracleEventRepo repo(pool);
  // The unique suffix keeps other tests' rows, in the shared database, out of the listing below.
  const std::string kind = "k-" + unique_suffix();
  NewOracleEvent bad{.source = "s", .kind = kind, .payload = "not json", .severity = Severity::Info};
  auto inserted = co_await repo.insert(std::move(bad));
  KESTRO_CO_ASSERT(!inserted.has_value());
  EXPECT_EQ(inserted.error().kind, RepositoryError::Kind::Backend);
  OracleEventQuery by_kind{.kind = kind};
  auto listed = co_await repo.list(std::move(by_kind));
  KESTRO_CO_ASSERT(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST(PgOracleEventRepo, RefusesAPayloadThatIsNotJsonAndStoresNothing) {
  run_blocking(event_refuses_text_payload());
}

asio::awaitable<void> event_kind_filter() {
  auto pool = co_await make_pool();
  PgOracleEventRepo repo(pool);
  const std::string kind = "Kind-" + unique_suffix();
  // Four inserts: the kind twice, a copy differing only in the case of its first letter, and a
  // copy with a trailing space. For a kind "Kind-ab" the other two are "kind-ab" and "Kind-ab ".
  // `substr(5)` drops the five characters of "Kind-".
  for (const std::string& k : {kind, kind, "kind-" + kind.substr(5), kind + " "}) {
    NewOracleEvent event{.source = "s", .kind = k, .payload = "{}", .severity = Severity::Low};
    auto done = co_await repo.insert(std::move(event));
    KESTRO_CO_ASSERT(done.has_value());
  }
  OracleEventQuery exact_query{.kind = kind};
  auto exact = co_await repo.list(std::move(exact_query));
  KESTRO_CO_ASSERT(exact.has_value());
  // Only the two exact copies match, so the filter neither folds case nor trims spaces.
  EXPECT_EQ(exact->size(), 2U);
  for (const auto& e : *exact) EXPECT_EQ(e.kind, kind);
  // An all-upper-case spelling matches nothing, which confirms again that the comparison is
  // case-sensitive.
  OracleEventQuery upper_query{.kind = "KIND-" + kind.substr(5)};
  auto upper = co_await repo.list(std::move(upper_query));
  KESTRO_CO_ASSERT(upper.has_value());
  EXPECT_TRUE(upper->empty());
}

TEST(PgOracleEventRepo, KindFilterIsExactAndCaseSensitive) { run_blocking(event_kind_filter()); }

asio::awaitable<void> event_paging() {
  auto pool = co_await make_pool();
  PgOracleEventRepo repo(pool);
  // Two kinds interleaved: the filtered walk sees one, the unfiltered walk both.
  const PagingRows mine = paging_rows("orc");
  // Both sets come from `paging_rows`, which supplies each row's id and time, the expected
  // `listing_order`, an `absent_cursor` and the ids `below_cursor`.
  const PagingRows other = paging_rows("orc");
  const std::string kind = "mine-" + unique_suffix();
  for (std::size_t i = 0; i < mine.rows.size(); ++i) {
    co_await insert_event_at(pool, mine.rows[i].id, mine.rows[i].at, kind);
    // The hour added to the other kind's times shifts that whole set relative to this test's own
    // rows.
    co_await insert_event_at(pool, other.rows[i].id, other.rows[i].at + std::chrono::hours(1),
                             "other");
  }
  // Each call builds a fresh query from the cursor and the size. Dereferencing the parsed id
  // relies on the cursor coming from an id the repository itself listed.
  auto filtered = [&](std::optional<std::string> after, std::uint32_t limit) {
    OracleEventQuery q{.kind = kind, .limit = limit};
    if (after) q.after = *OracleEventId::parse(*after);
    return repo.list(q);
  };
  auto unfiltered = [&](std::optional<std::string> after, std::uint32_t limit) {
    OracleEventQuery q{.limit = limit};
    if (after) q.after = *OracleEventId::parse(*after);
    return repo.list(q);
  };
  // The test expects every row of the hour-later set to be listed before every row of this test's
  // kind.
  std::vector<std::string> everything = other.listing_order;
  everything.insert(everything.end(), mine.listing_order.begin(), mine.listing_order.end());
  // The ids this test inserted, used to strip other tests' events out of the unfiltered walk.
  const std::set<std::string> seeded(everything.begin(), everything.end());
  // Sizes 1, 2 and 3 force many cursor hops and uneven last pages. Size 200 is the ceiling that
  // the limit test below shows the repository clamps to.
  for (std::uint32_t size : {1U, 2U, 3U, 7U, 200U}) {
    SCOPED_TRACE("page size " + std::to_string(size));
    // With the kind filter, only this test's rows can appear, so the walk must equal their listing
    // order exactly.
    auto with_kind = co_await walk(filtered, size);
    EXPECT_EQ(with_kind, mine.listing_order);
    // Other tests of the program share the database: the unfiltered walk holds their events
    // too, each once, and this test's own in their order.
    auto all = co_await walk(unfiltered, size);
    // A set as large as the list means no id came back twice across page boundaries.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
    // After foreign ids are removed, the remaining order must still match exactly. A skipped row
    // or a swapped pair fails this check.
    std::erase_if(all, [&](const std::string& id) { return !seeded.contains(id); });
    EXPECT_EQ(all, everything);
  }

  // A cursor that names no event keeps the ids below it.
  OracleEventQuery unknown{.after = *OracleEventId::parse(mine.absent_cursor), .kind = kind};
  auto below = co_await repo.list(unknown);
  KESTRO_CO_ASSERT(below.has_value());
  EXPECT_EQ(ids_of(*below), mine.below_cursor);
}

TEST(PgOracleEventRepo, PagesNeitherSkipNorRepeatEvents) { run_blocking(event_paging()); }

asio::awaitable<void> event_limit() {
  auto pool = co_await make_pool();
  PgOracleEventRepo repo(pool);
  const std::string kind = "many-" + unique_suffix();
  // Seeds 201 events in one statement. Each gets a generated id with the event prefix, this run's
  // kind, and a `received_at` that rises with n.
  constexpr pg::Statement kSeed{
      .sql = "INSERT INTO kestro.oracle_events (id, source, kind, payload, received_at) "
             "SELECT 'orc_' || substr(translate(md5(random()::text || n), '0189', 'wxyz'), 1, 26) , 's', $1, '{}', "
             "to_timestamp(1800000000 + n) FROM generate_series(1, 201) AS n"};
  auto seeded = co_await pool.execute(kSeed, kind);
  KESTRO_CO_ASSERT(seeded.has_value()) << seeded.error().describe();
  struct Case {
    std::uint32_t limit;
    std::size_t items;
  };
  // A limit of 0 is raised to 1; 2 and 200 are honoured; 1000 is cut to 200 even though 201 rows
  // match. Seeding one row more than 200 makes the cut visible.
  for (const Case& c : {Case{0, 1}, Case{2, 2}, Case{200, 200}, Case{1000, 200}}) {
    SCOPED_TRACE(c.limit);
    OracleEventQuery query{.kind = kind, .limit = c.limit};
    auto page = co_await repo.list(std::move(query));
    KESTRO_CO_ASSERT(page.has_value()) << page.error().debug();
    EXPECT_EQ(page->size(), c.items);
  }
}

TEST(PgOracleEventRepo, ClampsTheLimitToOneThroughTwoHundred) { run_blocking(event_limit()); }

// Each `DecodeCase` carries a name, a column, an SQL expression to put in that column, and the
// expected result text.
class PgOracleEventRepoDecode : public testing::TestWithParam<DecodeCase> {};

asio::awaitable<void> decode_event(DecodeCase c) {
  auto pool = co_await make_pool();
  // A row of literal SQL expressions that decodes cleanly. The payload is cast through jsonb to
  // text, and each case swaps one column's expression.
  const LiteralRow valid = {
      {"id", "'" + OracleEventId::new_id().str() + "'"},
      {"source", "'catalog_sync'"},
      {"kind", "'invalid_signature'"},
      {"payload", "'{}'::jsonb::text"},
      {"severity", "'high'"},
      {"received_at", "now()"},
  };
  // The row is built from literal expressions rather than read from a table, so values the table
  // would refuse can still be fed to the decoder.
  auto row = co_await pool.query_one(pg::Statement{.sql = literal_row_sql(valid, c)});
  KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
  // `error_of` yields "ok" on success and otherwise the error text, which must name the failing
  // column as the case expects.
  EXPECT_EQ(error_of(decode_oracle_event(*row)), c.outcome);
}

// The case name becomes the test name through the suite's name generator.
TEST_P(PgOracleEventRepoDecode, NamesTheColumnThatFailed) { run_blocking(decode_event(GetParam())); }

INSTANTIATE_TEST_SUITE_P(
    All, PgOracleEventRepoDecode,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"Valid", "", "", "ok"},
        {"NullId", "id", "NULL::text", inconsistent("oracle_events.id")},
        {"ShortId", "id", "'orc_abc'", inconsistent("oracle_events.id prefix")},
        {"ProposalId", "id", "'" + CatalogProposalId::new_id().str() + "'",
         inconsistent("oracle_events.id prefix")},
        {"NullSeverity", "severity", "NULL::text", inconsistent("oracle_events.severity")},
        {"UnknownSeverity", "severity", "'urgent'", inconsistent("oracle_events.severity enum")},
        {"UpperCaseSeverity", "severity", "'HIGH'", inconsistent("oracle_events.severity enum")},
        {"NullPayload", "payload", "NULL::text", inconsistent("oracle_events.payload")},
        {"NullSource", "source", "NULL::text", inconsistent("oracle_events.source")},
        {"KindAsNumber", "kind", "1", inconsistent("oracle_events.kind")},
        {"ReceivedAtAsText", "received_at", "'now'::text",
         inconsistent("oracle_events.received_at")},
    }),
    [](const auto& info) { return info.param.name; });

// ---- Catalog change proposals ----

NewCatalogProposal new_proposal(const domain::OrgId& org) {
  // A minimal proposal with no linked event and a small JSON diff. The summary is fixed text.
  return NewCatalogProposal{.organization_id = org,
                            .oracle_event_id = std::nullopt,
                            .summary = "Catalogo curado actualizado: 1 proveedores, 0 modelos",
                            .diff = R"({"version":"v1"})"};
}

asio::awaitable<CatalogProposal> must_insert(PgCatalogProposalRepo& repo,
                                             const domain::OrgId& org) {
  auto inserted = co_await repo.insert(new_proposal(org));
  // Throwing turns a failed setup insert into an immediate stop, so callers need no check of their
  // own.
  if (!inserted) throw std::runtime_error(inserted.error().debug());
  co_return std::move(*inserted);
}

asio::awaitable<void> proposal_insert_and_find() {
  auto pool = co_await make_pool();
  PgCatalogProposalRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other_org = co_await seed_org(pool);
  auto p = co_await must_insert(repo, org);
  // Ids are assigned on insert with the proposal prefix.
  EXPECT_TRUE(p.id.str().starts_with("prp_"));
  EXPECT_EQ(p.organization_id, org);
  EXPECT_EQ(p.oracle_event_id, std::nullopt);
  // A new proposal starts pending, with no decider and no decision time.
  EXPECT_EQ(p.status, ProposalStatus::Pending);
  EXPECT_EQ(p.decided_by, std::nullopt);
  EXPECT_EQ(p.decided_at, std::nullopt);
  // The diff comes back in jsonb's rendering, with a space after the colon.
  EXPECT_EQ(p.diff, R"({"version": "v1"})");
  // On a fresh row both timestamps are equal.
  EXPECT_EQ(p.created_at, p.updated_at);

  // `find` is scoped to the organization. The owning organization gets the row back.
  auto in_org = co_await repo.find(org, p.id);
  EXPECT_EQ(in_org.value_or(std::nullopt), p);
  // Another organization gets success with no row, which looks the same as an id that does not
  // exist.
  auto elsewhere = co_await repo.find(other_org, p.id);
  EXPECT_EQ(error_of(elsewhere), "ok");
  EXPECT_EQ(elsewhere.value_or(std::nullopt), std::nullopt);
  // `find_by_id` takes no organization and returns the row regardless of owner.
  auto by_id = co_await repo.find_by_id(p.id);
  EXPECT_EQ(by_id.value_or(std::nullopt), p);
  auto missing = co_await repo.find_by_id(CatalogProposalId::new_id());
  // `value_or(p)` turns an error into `p`, which is not empty, so this one check needs both
  // success and absence.
  EXPECT_EQ(missing.value_or(p), std::nullopt);

  // An event id that names no event breaks the foreign key.
  auto dangling = new_proposal(org);
  // A freshly generated event id names no stored event, so the insert must be refused.
  dangling.oracle_event_id = OracleEventId::new_id();
  auto refused = co_await repo.insert(dangling);
  EXPECT_FALSE(refused.has_value());
}

TEST(PgCatalogProposalRepo, InsertsPendingProposalsAndFindsThemWithinTheOrganization) {
  run_blocking(proposal_insert_and_find());
}

asio::awaitable<void> proposal_decide() {
  auto pool = co_await make_pool();
  PgCatalogProposalRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other_org = co_await seed_org(pool);
  auto user = co_await seed_user(pool, org);
  auto second_user = co_await seed_user(pool, org);
  auto p = co_await must_insert(repo, org);

  // `decide` writes the status, the decider and the given time, and returns the updated row.
  auto approved_result =
      co_await repo.decide(org, p.id, ProposalStatus::Approved, user, at_unix(1'900'000'000));
  auto approved = found(std::move(approved_result));
  KESTRO_CO_ASSERT(approved.has_value());
  EXPECT_EQ(approved->status, ProposalStatus::Approved);
  EXPECT_EQ(approved->decided_by, user);
  EXPECT_EQ(approved->decided_at, at_unix(1'900'000'000));
  // `updated_at` may not move backwards on a decision.
  EXPECT_GE(approved->updated_at, p.updated_at);

  // The plain decision replaces any status; the conditional one only a pending status.
  auto replaced_result = co_await repo.decide(org, p.id, ProposalStatus::Expired, second_user,
                                              at_unix(1'900'000'100));
  // The plain decision overwrote an approved row with Expired and replaced the decider.
  auto replaced = found(std::move(replaced_result));
  KESTRO_CO_ASSERT(replaced.has_value());
  EXPECT_EQ(replaced->status, ProposalStatus::Expired);
  EXPECT_EQ(replaced->decided_by, second_user);

  // The row is no longer pending, so the conditional decision reports success with no row.
  auto not_pending = co_await repo.decide_if_pending(org, p.id, ProposalStatus::Rejected, user,
                                                     at_unix(1'900'000'200));
  EXPECT_EQ(error_of(not_pending), "ok");
  EXPECT_EQ(not_pending.value_or(std::nullopt), std::nullopt);
  // Reading the row back proves that the refused conditional decision wrote nothing.
  auto unchanged = co_await repo.find(org, p.id);
  EXPECT_EQ(unchanged.value_or(std::nullopt), *replaced);

  auto fresh = co_await must_insert(repo, org);
  // On a pending row the first conditional decision wins and returns the rejected row.
  auto won = co_await repo.decide_if_pending(org, fresh.id, ProposalStatus::Rejected, user,
                                             at_unix(1'900'000'300));
  KESTRO_CO_ASSERT(won.has_value() && won->has_value());
  EXPECT_EQ((*won)->status, ProposalStatus::Rejected);
  // The second conditional decision on the same row finds it no longer pending and gets no row.
  // This is how two competing deciders are told apart.
  auto lost = co_await repo.decide_if_pending(org, fresh.id, ProposalStatus::Approved,
                                              second_user, at_unix(1'900'000'400));
  // On error, `value_or(*won)` yields a non-empty value, so the check fails.
  EXPECT_EQ(lost.value_or(*won), std::nullopt);

  // Another organization's proposal is not there to decide, either way.
  for (bool conditional : {false, true}) {
    auto other = co_await must_insert(repo, other_org);
    // Declared outside the branch so that either call can fill it with the same result type.
    app::CatalogProposalRepo::FindResult attempt;
    if (conditional) {
      attempt = co_await repo.decide_if_pending(org, other.id, ProposalStatus::Approved, user,
                                                at_unix(1'900'000'500));
    } else {
      attempt = co_await repo.decide(org, other.id, ProposalStatus::Approved, user,
                                     at_unix(1'900'000'500));
    }
    EXPECT_EQ(error_of(attempt), "ok");
    // No row comes back, and the re-read below shows the foreign row kept all its fields.
    EXPECT_EQ(attempt.value_or(other), std::nullopt);
    auto kept = co_await repo.find(other_org, other.id);
    EXPECT_EQ(kept.value_or(std::nullopt), other);
  }
}

TEST(PgCatalogProposalRepo, DecidesAnyStatusAndConditionallyOnlyPendingOnes) {
  run_blocking(proposal_decide());
}

asio::awaitable<void> proposal_expire() {
  auto pool = co_await make_pool();
  PgCatalogProposalRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other_org = co_await seed_org(pool);
  auto user = co_await seed_user(pool, org);
  // Three pending proposals, one approved proposal, and below it one pending proposal in another
  // organization.
  for (int i = 0; i < 3; ++i) co_await must_insert(repo, org);
  auto approved = co_await must_insert(repo, org);
  auto decided = co_await repo.decide(org, approved.id, ProposalStatus::Approved, user,
                                      at_unix(1'900'000'000));
  KESTRO_CO_ASSERT(decided.has_value());
  auto other = co_await must_insert(repo, other_org);

  // `expire_pending` returns how many rows it changed. `value_or(99)` makes an error fail the
  // check, since 99 differs from 3.
  auto expired = co_await repo.expire_pending(org);
  EXPECT_EQ(expired.value_or(99), 3U);
  // A second run finds nothing pending and returns 0.
  auto again = co_await repo.expire_pending(org);
  EXPECT_EQ(again.value_or(99), 0U);

  // The approved proposal is not touched by expiry.
  auto kept = co_await repo.find(org, approved.id);
  EXPECT_EQ(kept.value_or(std::nullopt), *decided);
  // The other organization's pending proposal stays exactly as inserted.
  auto untouched = co_await repo.find(other_org, other.id);
  EXPECT_EQ(untouched.value_or(std::nullopt), other);
  // Exactly the three expired rows list under Expired. Expiry records no decider.
  CatalogProposalQuery expired_query{.status = ProposalStatus::Expired};
  auto expired_list = co_await repo.list(org, std::move(expired_query));
  KESTRO_CO_ASSERT(expired_list.has_value());
  EXPECT_EQ(expired_list->size(), 3U);
  for (const auto& p : *expired_list) EXPECT_EQ(p.decided_by, std::nullopt);
}

TEST(PgCatalogProposalRepo, ExpiresOnlyTheOrganizationsPendingProposals) {
  run_blocking(proposal_expire());
}

asio::awaitable<void> insert_proposal_at(pg::Pool& pool, const domain::OrgId& org,
                                         const std::string& id, domain::Timestamp at,
                                         ProposalStatus status) {
  // Writes status and `created_at` directly, so the test controls both the status mix and the time
  // order. `text()` gives the stored label for the status.
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.catalog_change_proposals (id, organization_id, summary, diff, "
             "status, created_at) VALUES ($1, $2, 's', '{}', $3, $4)"};
  auto done = co_await pool.execute(kInsert, id, org, status.text(), at);
  EXPECT_TRUE(done.has_value()) << id << ": " << done.error().describe();
}

asio::awaitable<void> proposal_paging() {
  auto pool = co_await make_pool();
  PgCatalogProposalRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other_org = co_await seed_org(pool);
  // Pending rows and applied rows interleaved in time; another organization's rows alongside.
  const PagingRows pending = paging_rows("prp");
  const PagingRows applied = paging_rows("prp");
  const PagingRows foreign = paging_rows("prp");
  for (std::size_t i = 0; i < pending.rows.size(); ++i) {
    co_await insert_proposal_at(pool, org, pending.rows[i].id, pending.rows[i].at,
                                ProposalStatus::Pending);
    co_await insert_proposal_at(pool, org, applied.rows[i].id,
                                applied.rows[i].at - std::chrono::hours(1), ProposalStatus::Applied);
    // The foreign organization's rows reuse the pending rows' times, so only the organization
    // scope keeps them out of the walks.
    co_await insert_proposal_at(pool, other_org, foreign.rows[i].id, foreign.rows[i].at,
                                ProposalStatus::Pending);
  }
  // Returns a lister for one status filter. `status` is captured by value because `lister`'s
  // parameter is gone once `lister` returns, while `repo` and `org` outlive every walk.
  auto lister = [&](std::optional<ProposalStatus> status) {
    return [&repo, &org, status](std::optional<std::string> after, std::uint32_t limit) {
      CatalogProposalQuery q{.status = status, .limit = limit};
      if (after) q.after = *CatalogProposalId::parse(*after);
      return repo.list(org, q);
    };
  };
  // The test expects all pending rows before all applied rows, the applied ones being an hour
  // older.
  std::vector<std::string> everything = pending.listing_order;
  everything.insert(everything.end(), applied.listing_order.begin(), applied.listing_order.end());
  for (std::uint32_t size : {1U, 2U, 3U, 7U, 200U}) {
    SCOPED_TRACE("page size " + std::to_string(size));
    // The status filter must yield exactly the applied rows in their order at every page size.
    auto only_applied = co_await walk(lister(ProposalStatus::Applied), size);
    EXPECT_EQ(only_applied, applied.listing_order);
    // The organization is fresh, so the unfiltered walk compares exactly, with no foreign rows to
    // strip.
    auto all = co_await walk(lister(std::nullopt), size);
    EXPECT_EQ(all, everything);
  }

  // A cursor naming no proposal of the organization, another organization's included, keeps the
  // ids below it.
  for (const std::string& cursor : {pending.absent_cursor, foreign.rows[0].id}) {
    SCOPED_TRACE(cursor);
    CatalogProposalQuery q{.after = *CatalogProposalId::parse(cursor),
                           .status = ProposalStatus::Pending};
    auto below = co_await repo.list(org, q);
    KESTRO_CO_ASSERT(below.has_value());
    std::vector<std::string> expected;
    // The expected ids are those of the pending listing that sort below the cursor in plain string
    // order.
    for (const auto& id : pending.listing_order) {
      if (id < cursor) expected.push_back(id);
    }
    // Both cursors behave as pure id bounds, whether or not any row carries that id.
    EXPECT_EQ(ids_of(*below), expected);
  }
}

TEST(PgCatalogProposalRepo, PagesNeitherSkipNorRepeatProposals) { run_blocking(proposal_paging()); }

asio::awaitable<void> proposal_limit() {
  auto pool = co_await make_pool();
  PgCatalogProposalRepo repo(pool);
  auto org = co_await seed_org(pool);
  // Seeds 201 proposals with generated ids for one organization. Status and times are left out of
  // the insert.
  constexpr pg::Statement kSeed{
      .sql = "INSERT INTO kestro.catalog_change_proposals (id, organization_id, summary, diff) "
             "SELECT 'prp_' || substr(translate(md5(random()::text || n), '0189', 'wxyz'), 1, 26), $1, 's', '{}' "
             "FROM generate_series(1, 201) AS n"};
  auto seeded = co_await pool.execute(kSeed, org);
  KESTRO_CO_ASSERT(seeded.has_value()) << seeded.error().describe();
  struct Case {
    std::uint32_t limit;
    std::size_t items;
  };
  // The same clamp as for events: 0 becomes 1, and 500 is cut to 200 although 201 rows exist.
  for (const Case& c : {Case{0, 1}, Case{2, 2}, Case{200, 200}, Case{500, 200}}) {
    SCOPED_TRACE(c.limit);
    CatalogProposalQuery query{.limit = c.limit};
    auto page = co_await repo.list(org, std::move(query));
    KESTRO_CO_ASSERT(page.has_value()) << page.error().debug();
    EXPECT_EQ(page->size(), c.items);
  }
}

TEST(PgCatalogProposalRepo, ClampsTheLimitToOneThroughTwoHundred) {
  run_blocking(proposal_limit());
}

class PgCatalogProposalRepoDecode : public testing::TestWithParam<DecodeCase> {};

asio::awaitable<void> decode_proposal(DecodeCase c) {
  auto pool = co_await make_pool();
  // The valid row fills every optional column, including event, decider and decision time, so each
  // case can break or null exactly one of them.
  const LiteralRow valid = {
      {"id", "'" + CatalogProposalId::new_id().str() + "'"},
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'"},
      {"oracle_event_id", "'" + OracleEventId::new_id().str() + "'"},
      {"summary", "'s'"},
      {"diff", "'{}'::jsonb::text"},
      {"status", "'approved'"},
      {"decided_by", "'" + domain::UserId::new_id().str() + "'"},
      {"decided_at", "now()"},
      {"created_at", "now()"},
      {"updated_at", "now()"},
  };
  auto row = co_await pool.query_one(pg::Statement{.sql = literal_row_sql(valid, c)});
  KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
  // The decoder's error must name the table, the column and, for id columns, whether the prefix
  // check failed.
  EXPECT_EQ(error_of(decode_catalog_proposal(*row)), c.outcome);
}

TEST_P(PgCatalogProposalRepoDecode, NamesTheColumnThatFailed) {
  run_blocking(decode_proposal(GetParam()));
}

// The table prefix shared by every expected error message below.
const std::string kP = "catalog_change_proposals.";

INSTANTIATE_TEST_SUITE_P(
    All, PgCatalogProposalRepoDecode,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"Valid", "", "", "ok"},
        {"NoEventNoDecision", "oracle_event_id", "NULL::text", "ok"},
        {"NullId", "id", "NULL::text", inconsistent(kP + "id")},
        {"EventIdAsId", "id", "'" + OracleEventId::new_id().str() + "'",
         inconsistent(kP + "id prefix")},
        {"NullOrg", "organization_id", "NULL::text", inconsistent(kP + "organization_id")},
        {"ShortOrg", "organization_id", "'org_abc'", inconsistent(kP + "org prefix")},
        {"EventIdAsNumber", "oracle_event_id", "7", inconsistent(kP + "oracle_event_id")},
        {"UpperCaseEventId", "oracle_event_id", "upper('" + OracleEventId::new_id().str() + "')",
         inconsistent(kP + "oracle_event_id prefix")},
        {"NullStatus", "status", "NULL::text", inconsistent(kP + "status")},
        {"UnknownStatus", "status", "'accepted'", inconsistent(kP + "status enum")},
        {"DeciderAsNumber", "decided_by", "7", inconsistent(kP + "decided_by")},
        {"DeciderNotAUser", "decided_by", "'" + domain::OrgId::new_id().str() + "'",
         inconsistent(kP + "decided_by prefix")},
        {"NullDiff", "diff", "NULL::text", inconsistent(kP + "diff")},
        {"NullSummary", "summary", "NULL::text", inconsistent(kP + "summary")},
        {"DecidedAtAsText", "decided_at", "'x'::text", inconsistent(kP + "decided_at")},
        {"NullCreatedAt", "created_at", "NULL::timestamptz", inconsistent(kP + "created_at")},
        {"NullUpdatedAt", "updated_at", "NULL::timestamptz", inconsistent(kP + "updated_at")},
    }),
    [](const auto& info) { return info.param.name; });

// ---- Catalog snapshots ----

asio::awaitable<void> snapshot_insert_or_get() {
  auto pool = co_await make_pool();
  PgCatalogSnapshotRepo repo(pool);

  // `latest` with no snapshot stored is a success carrying no row.
  auto none = co_await repo.latest();
  EXPECT_EQ(error_of(none), "ok");
  EXPECT_EQ(none.value_or(std::nullopt), std::nullopt);

  // The arguments are version, source URL, signature and payload hash, as the checks below
  // confirm.
  auto first_result = co_await repo.insert_or_get("2026.05.1", "offline://fixture", "sig-a", "h1");
  auto first = found(std::move(first_result));
  KESTRO_CO_ASSERT(first.has_value());
  EXPECT_TRUE(first->id.str().starts_with("snp_"));
  EXPECT_EQ(first->version, "2026.05.1");
  EXPECT_EQ(first->source_url, "offline://fixture");
  EXPECT_EQ(first->signature, "sig-a");
  EXPECT_EQ(first->payload_hash, "h1");
  // A new snapshot starts as not applied.
  EXPECT_FALSE(first->applied);
  // `fetched_at` is set on insert and must lie past a fixed floor.
  EXPECT_GT(first->fetched_at, at_unix(1'700'000'000));

  auto by_id = co_await repo.find_by_id(first->id);
  EXPECT_EQ(by_id.value_or(std::nullopt), *first);
  auto missing = co_await repo.find_by_id(domain::CatalogSnapshotId::new_id());
  // `value_or(first)` yields a non-empty value on error, so this checks success and absence
  // together.
  EXPECT_EQ(missing.value_or(first), std::nullopt);

  // The same version again, under another signature: the stored row comes back untouched.
  auto same_result = co_await repo.insert_or_get("2026.05.1", "elsewhere", "sig-b", "h2");
  // The stored row comes back unchanged: same id, original signature and hash, with "sig-b" and
  // "h2" ignored.
  EXPECT_EQ(found(std::move(same_result)), first);

  auto second_result = co_await repo.insert_or_get("2026.06.1", "offline://fixture", "s", "h3");
  auto second = found(std::move(second_result));
  KESTRO_CO_ASSERT(second.has_value());
  // The newly stored version is now the one `latest` returns.
  auto latest = co_await repo.latest();
  EXPECT_EQ(latest.value_or(std::nullopt), second);
  // Asking for the older version again does not make it the latest.
  auto older = co_await repo.insert_or_get("2026.05.1", "offline://fixture", "sig-a", "h1");
  EXPECT_EQ(found(std::move(older)), first);
  auto still = co_await repo.latest();
  // The `insert_or_get` of the older version only read the stored row back, so `latest` still
  // returns the second version.
  EXPECT_EQ(still.value_or(std::nullopt), second);
}

TEST(PgCatalogSnapshotRepo, StoresEachVersionOnceAndReturnsTheStoredRow) {
  run_blocking(snapshot_insert_or_get());
}

asio::awaitable<void> snapshot_mark_applied() {
  auto pool = co_await make_pool();
  PgCatalogSnapshotRepo repo(pool);
  // Unique versions make both rows new even though the database is shared with other runs.
  auto a_result = co_await repo.insert_or_get("a-" + unique_suffix(), "u", "s", "h");
  auto a = found(std::move(a_result));
  auto b_result = co_await repo.insert_or_get("b-" + unique_suffix(), "u", "s", "h");
  auto b = found(std::move(b_result));
  KESTRO_CO_ASSERT(a.has_value() && b.has_value());

  // Marking the same snapshot twice succeeds both times.
  for (int i = 0; i < 2; ++i) {
    auto marked = co_await repo.mark_applied(a->id);
    EXPECT_EQ(error_of(marked), "ok");
  }
  // An id naming no snapshot still reports success, so callers cannot use this call to detect a
  // missing row.
  auto unknown = co_await repo.mark_applied(domain::CatalogSnapshotId::new_id());
  EXPECT_EQ(error_of(unknown), "ok");

  // Only the marked snapshot flipped; its neighbour stays not applied.
  auto applied = co_await repo.find_by_id(a->id);
  KESTRO_CO_ASSERT(applied.has_value() && applied->has_value());
  EXPECT_TRUE((*applied)->applied);
  auto other = co_await repo.find_by_id(b->id);
  KESTRO_CO_ASSERT(other.has_value() && other->has_value());
  EXPECT_FALSE((*other)->applied);
  // `insert_or_get` on an existing version returns the stored row, including the applied flag set
  // since.
  auto again = co_await repo.insert_or_get(a->version, "u", "s", "h");
  KESTRO_CO_ASSERT(again.has_value());
  EXPECT_TRUE(again->applied);
}

TEST(PgCatalogSnapshotRepo, MarkAppliedIsIdempotentAndSucceedsWithoutARow) {
  run_blocking(snapshot_mark_applied());
}

class PgCatalogSnapshotRepoDecode : public testing::TestWithParam<DecodeCase> {};

asio::awaitable<void> decode_snapshot(DecodeCase c) {
  auto pool = co_await make_pool();
  // A valid literal snapshot row with `applied` as a real boolean. The cases below replace one
  // column at a time.
  const LiteralRow valid = {
      {"id", "'" + domain::CatalogSnapshotId::new_id().str() + "'"},
      {"version", "'2026.05.1'"},
      {"fetched_at", "now()"},
      {"source_url", "'offline://fixture'"},
      {"signature", "'sig'"},
      {"payload_hash", "'hash'"},
      {"applied", "true"},
  };
  auto row = co_await pool.query_one(pg::Statement{.sql = literal_row_sql(valid, c)});
  KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
  // Each failing column must be named in the decoder's error text.
  EXPECT_EQ(error_of(decode_catalog_snapshot(*row)), c.outcome);
}

TEST_P(PgCatalogSnapshotRepoDecode, NamesTheColumnThatFailed) {
  run_blocking(decode_snapshot(GetParam()));
}

// The table prefix shared by the snapshot decoder's expected messages.
const std::string kS = "catalog_snapshots.";

INSTANTIATE_TEST_SUITE_P(
    All, PgCatalogSnapshotRepoDecode,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"Valid", "", "", "ok"},
        {"NullId", "id", "NULL::text", inconsistent(kS + "id")},
        {"ShortId", "id", "'snp_abc'", inconsistent(kS + "id prefix")},
        {"NullVersion", "version", "NULL::text", inconsistent(kS + "version")},
        {"FetchedAtAsText", "fetched_at", "'x'::text", inconsistent(kS + "fetched_at")},
        {"NullSource", "source_url", "NULL::text", inconsistent(kS + "source_url")},
        {"NullSignature", "signature", "NULL::text", inconsistent(kS + "signature")},
        {"NullHash", "payload_hash", "NULL::text", inconsistent(kS + "payload_hash")},
        {"AppliedAsText", "applied", "'true'::text", inconsistent(kS + "applied")},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pg_oracle_repos_pgtest
}  // namespace kestro::infra
