// Documents: one live copy of a content per space, freed by soft deletion; status moves that
// stamp the indexing time in SQL; every scoped operation blind to other organizations; filtered
// keyset pages; rows that break the record refused.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/knowledge_repos_fixture.hpp"
#include "infra/repos/literal_row.hpp"
#include "infra/repos/page_walk.hpp"
#include "infra/repos/pg_document_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_document_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::DocumentQuery;
using app::NewDocument;
using app::RepositoryError;
using domain::Document;
using domain::DocumentStatus;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::LiteralRow;
using identity_testing::literal_row_sql;
using identity_testing::make_pool;
using identity_testing::seed_org;
using identity_testing::unique_suffix;
using knowledge_testing::descending_ids;
using knowledge_testing::seed_space;
using testing_support::run_blocking;

using Found = std::optional<Document>;
// Debug text of the not-found error, built once so every expectation compares against the exact
// string the repository reports for a missing, foreign or already deleted row.
const std::string kNotFound = RepositoryError::not_found().debug();

// Builds an insert argument with a fresh id and, unless a digest is passed, a digest made distinct
// by unique_suffix, so separate calls never meet on the per-space content index. Tests of that
// index pass one shared digest instead. The fixed title, URIs, type and size of 4096 are what
// insert_and_find reads back.
NewDocument new_document(const domain::OrgId& org, const domain::KnowledgeSpaceId& space,
                         std::string sha = "sha-" + unique_suffix()) {
  return {.id = domain::DocumentId::new_id(),
          .organization_id = org,
          .knowledge_space_id = space,
          .title = "Guía rápida",
          .source_uri = "https://example.test/guia",
          .storage_uri = "file:///data/guia.md",
          .mime_type = "text/markdown",
          .size_bytes = 4096,
          .content_sha256 = std::move(sha)};
}

// Checks that an insert returns the stored row with its defaults filled in: status uploaded,
// metadata "{}", and no error message, index time or delete time. The same row must then come back
// from both the unscoped and the organization-scoped lookup.
asio::awaitable<void> insert_and_find() {
  auto pool = co_await make_pool();
  PgDocumentRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto space = co_await seed_space(pool, org);
  const auto arg = new_document(org, space);
  auto doc = co_await repo.insert(arg);
  KESTRO_CO_ASSERT(doc.has_value()) << error_of(doc);
  EXPECT_EQ(doc->id, arg.id);
  EXPECT_EQ(doc->organization_id, org);
  EXPECT_EQ(doc->knowledge_space_id, space);
  EXPECT_EQ(doc->title, "Guía rápida");
  EXPECT_EQ(doc->source_uri, arg.source_uri);
  EXPECT_EQ(doc->storage_uri, arg.storage_uri);
  EXPECT_EQ(doc->mime_type, "text/markdown");
  EXPECT_EQ(doc->size_bytes, 4096);
  EXPECT_EQ(doc->content_sha256, arg.content_sha256);
  EXPECT_EQ(doc->status, DocumentStatus::Uploaded);
  EXPECT_EQ(doc->error_message, std::nullopt);
  EXPECT_EQ(doc->metadata_json, "{}");
  EXPECT_EQ(doc->indexed_at, std::nullopt);
  EXPECT_EQ(doc->deleted_at, std::nullopt);

  auto by_id = co_await repo.find_by_id(doc->id);
  EXPECT_EQ(found(by_id), Found(*doc));
  // find is scoped by organization, while find_by_id takes only the id; both must agree with the
  // inserted row.
  auto scoped = co_await repo.find(org, doc->id);
  EXPECT_EQ(found(scoped), Found(*doc));
  // A freshly seeded organization asking for this id gets an empty optional, not an error, so rows
  // of other organizations look absent rather than forbidden.
  auto other = co_await seed_org(pool);
  auto foreign = co_await repo.find(other, doc->id);
  EXPECT_EQ(found(foreign), Found());

  // source_uri is optional: an insert without it succeeds and reads back as nullopt.
  auto no_source_arg = new_document(org, space);
  no_source_arg.source_uri = std::nullopt;
  auto no_source = co_await repo.insert(no_source_arg);
  KESTRO_CO_ASSERT(no_source.has_value()) << error_of(no_source);
  EXPECT_EQ(no_source->source_uri, std::nullopt);
}

TEST(PgDocumentRepo, InsertStoresAnUploadedDocumentThatBothFindsReturn) {
  run_blocking(insert_and_find());
}

// The content digest is unique per space among live rows. A second insert of the same digest into
// the same space fails on documents_ks_sha_uidx, while the same digest in another space is
// accepted. After the first row is soft deleted, the digest is accepted again in its original
// space.
asio::awaitable<void> digests() {
  auto pool = co_await make_pool();
  PgDocumentRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto space = co_await seed_space(pool, org);
  auto other_space = co_await seed_space(pool, org);
  const std::string sha = "sha-" + unique_suffix();

  const auto first_arg = new_document(org, space, sha);
  auto first = co_await repo.insert(first_arg);
  KESTRO_CO_ASSERT(first.has_value()) << error_of(first);
  auto same_space = co_await repo.insert(new_document(org, space, sha));
  EXPECT_EQ(error_of(same_space),
            RepositoryError::unique_violation("documents_ks_sha_uidx").debug());
  auto other_space_doc = co_await repo.insert(new_document(org, other_space, sha));
  EXPECT_EQ(error_of(other_space_doc), "ok");
  // new_document gives this argument a new digest, so only the id collides and the error names the
  // primary key rather than the digest index.
  auto same_id_arg = new_document(org, space);
  same_id_arg.id = first_arg.id;
  auto same_id = co_await repo.insert(same_id_arg);
  EXPECT_EQ(error_of(same_id), RepositoryError::unique_violation("documents_pkey").debug());

  auto deleted = co_await repo.soft_delete(org, first->id);
  EXPECT_EQ(error_of(deleted), "ok");
  auto again = co_await repo.insert(new_document(org, space, sha));
  EXPECT_EQ(error_of(again), "ok");
}

TEST(PgDocumentRepo, ContentIsUniquePerSpaceUntilSoftDeleted) { run_blocking(digests()); }

// live_ids filters a list of id strings down to those naming live documents of the given
// organization, after one of two inserted documents is soft deleted.
asio::awaitable<void> live_ids() {
  auto pool = co_await make_pool();
  PgDocumentRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto space = co_await seed_space(pool, org);
  auto live = co_await repo.insert(new_document(org, space));
  auto deleted = co_await repo.insert(new_document(org, space));
  KESTRO_CO_ASSERT(live.has_value() && deleted.has_value());
  auto removed = co_await repo.soft_delete(org, deleted->id);
  EXPECT_EQ(error_of(removed), "ok");
  auto other = co_await seed_org(pool);

  struct Case {
    std::string name;
    domain::OrgId org;
    std::vector<std::string> ids;
    std::vector<std::string> live;
  };
  // A malformed string and an id with no row are dropped without an error, and a repeated id comes
  // back once. Another organization gets an empty list for a live id of this one, and an empty
  // input gives an empty list.
  const std::vector<Case> cases = {
      {"OnlyTheLiveOne", org,
       {live->id.str(), deleted->id.str(), "doc_not_an_id", domain::DocumentId::new_id().str()},
       {live->id.str()}},
      {"RepeatedIdOnce", org, {live->id.str(), live->id.str()}, {live->id.str()}},
      {"OtherOrganizationSeesNone", other, {live->id.str()}, {}},
      {"EmptyList", org, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = co_await repo.live_ids(c.org, c.ids);
    EXPECT_EQ(found(got), std::optional(c.live));
  }
}

TEST(PgDocumentRepo, LiveIdsKeepsTheIdsOfLiveDocumentsOfTheOrganization) {
  run_blocking(live_ids());
}

// Walks one document through status moves. Each move replaces the error message with the one
// passed, including nullopt. Only a move to Ready stamps indexed_at, and it stamps it again on
// every later Ready.
asio::awaitable<void> status_moves() {
  auto pool = co_await make_pool();
  PgDocumentRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto space = co_await seed_space(pool, org);
  auto doc = co_await repo.insert(new_document(org, space));
  KESTRO_CO_ASSERT(doc.has_value()) << error_of(doc);

  // Chunking with a message keeps indexed_at empty, because the stamp belongs to Ready alone.
  auto chunking = co_await repo.update_status(org, doc->id, DocumentStatus::Chunking, "stale");
  auto c = found(chunking);
  KESTRO_CO_ASSERT(c.has_value());
  EXPECT_EQ(c->status, DocumentStatus::Chunking);
  EXPECT_EQ(c->indexed_at, std::nullopt);

  auto ready = co_await repo.update_status(org, doc->id, DocumentStatus::Ready, std::nullopt);
  auto r = found(ready);
  KESTRO_CO_ASSERT(r.has_value() && r->indexed_at.has_value());
  EXPECT_EQ(r->error_message, std::nullopt);  // the earlier message is cleared

  // Moving to Error stores the new message but leaves indexed_at equal to the earlier Ready stamp.
  auto failed = co_await repo.update_status(org, doc->id, DocumentStatus::Error, "embedding_failed");
  auto f = found(failed);
  KESTRO_CO_ASSERT(f.has_value());
  EXPECT_EQ(f->status, DocumentStatus::Error);
  EXPECT_EQ(f->error_message, std::optional<std::string>("embedding_failed"));
  EXPECT_EQ(f->indexed_at, r->indexed_at);

  // A second move to Ready stamps a strictly later time, so indexed_at follows the latest Ready
  // move, not the first one.
  auto again = co_await repo.update_status(org, doc->id, DocumentStatus::Ready, std::nullopt);
  auto a = found(again);
  KESTRO_CO_ASSERT(a.has_value() && a->indexed_at.has_value());
  EXPECT_EQ(a->error_message, std::nullopt);
  EXPECT_GT(*a->indexed_at, *r->indexed_at);
  // The row read back equals what update_status returned, so the move answers with the whole
  // stored row.
  auto read = co_await repo.find(org, doc->id);
  EXPECT_EQ(found(read), Found(*a));

  // Another organization's document, or a deleted one: none, and nothing changes.
  auto other = co_await seed_org(pool);
  // A foreign organization gets different answers from the two writes: update_status returns an
  // empty optional, while soft_delete returns the not-found error. The read afterwards shows
  // neither write touched the row.
  auto foreign = co_await repo.update_status(other, doc->id, DocumentStatus::Error, "x");
  EXPECT_EQ(found(foreign), Found());
  auto foreign_delete = co_await repo.soft_delete(other, doc->id);
  EXPECT_EQ(error_of(foreign_delete), kNotFound);
  auto unchanged = co_await repo.find(org, doc->id);
  EXPECT_EQ(found(unchanged), Found(*a));

  auto deleted = co_await repo.soft_delete(org, doc->id);
  EXPECT_EQ(error_of(deleted), "ok");
  // Reads the table directly because the repository lookups hide deleted rows. Soft deletion both
  // sets status to "deleted" and stamps deleted_at.
  constexpr pg::Statement kStatus{
      .sql = "SELECT status, deleted_at IS NOT NULL AS gone FROM kestro.documents WHERE id = $1"};
  auto raw = co_await pool.query_one(kStatus, doc->id);
  KESTRO_CO_ASSERT(raw.has_value());
  EXPECT_EQ(raw->get<std::string>("status").value_or(""), "deleted");
  EXPECT_TRUE(raw->get<bool>("gone").value_or(false));
  // Deleting an already deleted document reports not found. After that, status moves and the
  // unscoped lookup both treat it as absent.
  auto twice = co_await repo.soft_delete(org, doc->id);
  EXPECT_EQ(error_of(twice), kNotFound);
  auto after = co_await repo.update_status(org, doc->id, DocumentStatus::Ready, std::nullopt);
  EXPECT_EQ(found(after), Found());
  auto gone = co_await repo.find_by_id(doc->id);
  EXPECT_EQ(found(gone), Found());
}

TEST(PgDocumentRepo, StatusMovesReplaceTheMessageAndReadyStampsTheIndexTime) {
  run_blocking(status_moves());
}

// Turns an insert into text, "ok" or the error's debug string, so the same coroutine can run
// directly or inside write_behind_open_delete and be compared with a case's expected string.
asio::awaitable<std::string> insert_outcome(PgDocumentRepo& repo, NewDocument document) {
  auto r = co_await repo.insert(std::move(document));
  co_return error_of(r);
}

// Turns a status move into text: the error's debug string on failure, "none" when no row was
// changed, or otherwise the new status name. For DocumentStatus::Error that name is "error".
asio::awaitable<std::string> move_outcome(PgDocumentRepo& repo, domain::OrgId org,
                                          domain::DocumentId id, DocumentStatus status) {
  auto r = co_await repo.update_status(std::move(org), std::move(id), status, std::nullopt);
  if (!r) co_return r.error().debug();
  co_return *r ? std::string((*r)->status.text()) : "none";
}

// Nothing is stored into a deleted space, and a run's status moves stop there too, while moving
// to "error" does not; a space delete held open while either write starts is waited for, not read
// past.
asio::awaitable<void> deleted_space() {
  auto pool = co_await identity_testing::own_database_pool();
  PgDocumentRepo repo(pool);
  using knowledge_testing::Deleted;
  using knowledge_testing::soft_delete_statement;
  // held_open chooses between two orders. In the false case the space delete commits before the
  // writes. In the true case the writes start while the delete is still open.
  struct Case {
    std::string name;
    bool held_open;
    std::string insert;          // what an insert into the space answers
    DocumentStatus move;         // a status move of a document already in it
    std::string moved;           // what that move answers: the new status, or "none"
  };
  // After the space is deleted, every insert gets not found. Moves to Ready or Chunking change
  // nothing and answer "none", while a move to Error still lands. Only the Ready move is also
  // tried behind an open delete.
  const std::vector<Case> cases = {
      {"ReadyAfterDelete", false, kNotFound, DocumentStatus::Ready, "none"},
      {"ChunkingAfterDelete", false, kNotFound, DocumentStatus::Chunking, "none"},
      {"ErrorAfterDelete", false, kNotFound, DocumentStatus::Error, "error"},
      {"ReadyDuringDelete", true, kNotFound, DocumentStatus::Ready, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case seeds its own organization and space, so the deletion in one case leaves the next
    // one untouched.
    auto org = co_await seed_org(pool);
    auto space = co_await seed_space(pool, org);
    auto held = co_await repo.insert(new_document(org, space));
    KESTRO_CO_ASSERT(held.has_value()) << error_of(held);
    // late is built before the delete but inserted after it. Its id is copied first because the
    // argument is moved into the write.
    NewDocument late = new_document(org, space);
    const domain::DocumentId late_id = late.id;
    if (c.held_open) {
      // write_behind_open_delete starts the given write while the space delete is uncommitted.
      // waited tells whether the write blocked until the delete finished instead of seeing the
      // space as still live.
      auto insert = co_await knowledge_testing::write_behind_open_delete(
          pool, Deleted::Space, space.str(), insert_outcome(repo, std::move(late)));
      EXPECT_TRUE(insert.waited) << "the insert read past the open delete";
      EXPECT_EQ(insert.outcome, c.insert);
      // The space is deleted now; a fresh one for the move behind an open delete.
      space = co_await seed_space(pool, org);
      held = co_await repo.insert(new_document(org, space));
      KESTRO_CO_ASSERT(held.has_value()) << error_of(held);
      auto move = co_await knowledge_testing::write_behind_open_delete(
          pool, Deleted::Space, space.str(), move_outcome(repo, org, held->id, c.move));
      EXPECT_TRUE(move.waited) << "the move read past the open delete";
      EXPECT_EQ(move.outcome, c.moved);
    } else {
      // Soft-deletes the space row directly. Exactly one row must be affected, which shows the
      // seeded space was live.
      auto deleted = co_await pool.execute(soft_delete_statement(Deleted::Space), space);
      EXPECT_EQ(deleted.value_or(0), 1U);
      auto insert = co_await insert_outcome(repo, std::move(late));
      EXPECT_EQ(insert, c.insert);
      auto moved = co_await move_outcome(repo, org, held->id, c.move);
      EXPECT_EQ(moved, c.moved);
    }
    // Counts rows with the late id straight from the table, outside the repository's filters, to
    // prove the refused insert left no row behind.
    constexpr pg::Statement kRows{
        .sql = "SELECT count(*) AS n FROM kestro.documents WHERE id = $1"};
    auto rows = co_await pool.query_one(kRows, late_id);
    // -1 stands for a failed query or a missing column, so neither can pass as the expected zero.
    EXPECT_EQ(rows ? rows->get<std::int64_t>("n").value_or(-1) : -1, 0);
  }
}

TEST(PgDocumentRepo, NothingIsStoredOrIndexedIntoADeletedSpace) { run_blocking(deleted_space()); }

// The claim takes a document only from a status that allows a run, once, in its organization.
asio::awaitable<void> claims() {
  auto pool = co_await make_pool();
  PgDocumentRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto space = co_await seed_space(pool, org);
  auto doc = co_await repo.insert(new_document(org, space));
  KESTRO_CO_ASSERT(doc.has_value()) << error_of(doc);

  // before, when set, forces a status through update_status before the claim. claimed is whether
  // claim_for_ingestion must return the document.
  struct Step {
    std::optional<DocumentStatus> before;  // nullopt: as left by the previous step
    bool claimed;
  };
  // The fresh upload is claimable and moves to Extracting, so a second claim right away is
  // refused. Indexing and Quarantined are refused, while Ready and Error can be claimed again.
  // Forced statuses carry the message "old", so a successful claim visibly clears it.
  const std::vector<Step> steps = {
      {std::nullopt, true},                  // uploaded
      {std::nullopt, false},                 // already extracting
      {DocumentStatus::Indexing, false},
      {DocumentStatus::Quarantined, false},
      {DocumentStatus::Ready, true},
      {DocumentStatus::Error, true},
  };
  for (const Step& step : steps) {
    if (step.before) {
      const std::optional<std::string> old = "old";
      auto set = co_await repo.update_status(org, doc->id, *step.before, old);
      KESTRO_CO_ASSERT(found(set).has_value());
    }
    auto claimed = co_await repo.claim_for_ingestion(org, doc->id);
    auto c = found(claimed);
    EXPECT_EQ(c.has_value(), step.claimed);
    if (c) {
      EXPECT_EQ(c->status, DocumentStatus::Extracting);
      EXPECT_EQ(c->error_message, std::nullopt);
    }
  }
  // Puts the document back into a claimable status. The refusals that follow then come from
  // organization scope and deletion alone, not from status.
  auto reset = co_await repo.update_status(org, doc->id, DocumentStatus::Ready, std::nullopt);
  KESTRO_CO_ASSERT(found(reset).has_value());
  auto other = co_await seed_org(pool);
  auto foreign = co_await repo.claim_for_ingestion(other, doc->id);
  EXPECT_EQ(found(foreign), Found());
  auto deleted = co_await repo.soft_delete(org, doc->id);
  EXPECT_EQ(error_of(deleted), "ok");
  auto gone = co_await repo.claim_for_ingestion(org, doc->id);
  EXPECT_EQ(found(gone), Found());
}

TEST(PgDocumentRepo, ClaimForIngestionTakesAReindexableDocumentOnce) { run_blocking(claims()); }

asio::awaitable<void> refused_values() {
  auto pool = co_await make_pool();
  PgDocumentRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto space = co_await seed_space(pool, org);
  // Inserts the table rejects come back as backend errors naming the SQLSTATE. In PostgreSQL,
  // 23514 is a check violation and 23503 a foreign key violation.
  const std::string check = RepositoryError::backend("db error sqlstate=23514").debug();
  const std::string foreign_key = RepositoryError::backend("db error sqlstate=23503").debug();
  struct Case {
    std::string name;
    NewDocument document;
    std::string outcome;
  };
  auto empty_title = new_document(org, space);
  empty_title.title = "";
  auto long_title = new_document(org, space);
  long_title.title = std::string(501, 't');
  auto negative = new_document(org, space);
  negative.size_bytes = -1;
  // A random space id or organization id names no row, so the foreign keys refuse it. An empty
  // title, a 501-character title and a negative size are refused by checks.
  const std::vector<Case> cases = {
      {"EmptyTitle", empty_title, check},
      {"TitleOf501Characters", long_title, check},
      {"NegativeSize", negative, check},
      {"UnknownSpace", new_document(org, domain::KnowledgeSpaceId::new_id()), foreign_key},
      {"UnknownOrganization", new_document(domain::OrgId::new_id(), space), foreign_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = co_await repo.insert(c.document);
    EXPECT_EQ(error_of(r), c.outcome);
  }
}

TEST(PgDocumentRepo, InsertRefusesWhatTheTableRefuses) { run_blocking(refused_values()); }

// list pages the live documents of one space and organization, newest id first. It takes an
// optional status filter, an exclusive after cursor and a limit.
asio::awaitable<void> pages() {
  auto pool = co_await make_pool();
  PgDocumentRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto space = co_await seed_space(pool, org);
  auto other_space = co_await seed_space(pool, org);
  std::vector<Document> docs;
  for (int i = 0; i < 4; ++i) {
    auto d = co_await repo.insert(new_document(org, space));
    KESTRO_CO_ASSERT(d.has_value()) << error_of(d);
    docs.push_back(*d);
  }
  // Marks the third document Ready, so the status filter has exactly one match.
  auto ready = co_await repo.update_status(org, docs[2].id, DocumentStatus::Ready, std::nullopt);
  KESTRO_CO_ASSERT(ready.has_value());
  // Never listed: another space, a deleted document, another organization's row in this space.
  auto elsewhere = co_await repo.insert(new_document(org, other_space));
  KESTRO_CO_ASSERT(elsewhere.has_value());
  auto deleted = co_await repo.insert(new_document(org, space));
  KESTRO_CO_ASSERT(deleted.has_value());
  auto removed = co_await repo.soft_delete(org, deleted->id);
  KESTRO_CO_ASSERT(removed.has_value());
  auto other = co_await seed_org(pool);
  // The space belongs to org, yet an insert for another organization into it succeeds. list must
  // still leave that row out because it also filters by organization.
  auto intruder = co_await repo.insert(new_document(other, space));
  KESTRO_CO_ASSERT(intruder.has_value()) << error_of(intruder);

  // descending_ids sorts the four ids from highest to lowest, the order list is expected to
  // return.
  const auto order = descending_ids(docs);
  struct Case {
    std::string name;
    std::optional<std::string> after;
    std::optional<DocumentStatus> status;
    std::uint32_t limit;
    std::vector<std::string> expected;
  };
  // The cursor order[1] yields only ids strictly below it, order[2] and order[3]. A limit of 0
  // returns one row. Filtering on Deleted yields nothing, since deleted rows stay hidden whatever
  // status is asked for.
  const std::vector<Case> cases = {
      {"AllLive", std::nullopt, std::nullopt, 50, order},
      {"BelowCursor", order[1], std::nullopt, 50, {order[2], order[3]}},
      {"ZeroMeansOne", std::nullopt, std::nullopt, 0, {order[0]}},
      {"ByStatus", std::nullopt, DocumentStatus::Ready, 50, {docs[2].id.str()}},
      {"DeletedStatusListsNothing", std::nullopt, DocumentStatus::Deleted, 50, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentQuery query{.knowledge_space_id = space, .organization_id = org,
                        .status = c.status, .limit = c.limit};
    // The cursor is carried as a string and parsed here. value() is used because every cursor in
    // the cases is an id returned by insert.
    if (c.after) query.after = domain::DocumentId::parse(*c.after).value();
    auto page = co_await repo.list(query);
    auto p = found(page);
    KESTRO_CO_ASSERT(p.has_value());
    EXPECT_EQ(identity_testing::ids_of(*p), c.expected);
  }

  // The limit's upper bound.
  constexpr pg::Statement kSeed{
      .sql = "INSERT INTO kestro.documents (id, organization_id, knowledge_space_id, title, "
             "storage_uri, mime_type, size_bytes, content_sha256) "
             "SELECT i, $1, $2, 't', 'u', 'text/plain', 0, i FROM unnest($3::text[]) AS i"};
  // 201 fresh ids are seeded, each also used as its own digest so the rows stay unique in the
  // space. Together with the one document already inserted there, the space holds 202 live rows.
  std::vector<std::string> ids;
  for (int i = 0; i < 201; ++i) ids.push_back(domain::DocumentId::new_id().str());
  auto seeded = co_await pool.execute(kSeed, org, other_space, ids);
  KESTRO_CO_ASSERT(seeded.has_value()) << seeded.error().describe();
  // A limit of 1000 still returns 200 rows, so list caps the page size regardless of what the
  // caller asks for.
  const DocumentQuery many{.knowledge_space_id = other_space, .organization_id = org,
                           .limit = 1000};
  auto capped = co_await repo.list(many);
  auto m = found(capped);
  KESTRO_CO_ASSERT(m.has_value());
  EXPECT_EQ(m->size(), 200u);
}

TEST(PgDocumentRepo, ListPagesTheSpacesLiveDocumentsOfTheOrganization) { run_blocking(pages()); }

class PgDocumentRepoDecode : public testing::TestWithParam<DecodeCase> {};

// Builds one literal row with a valid value in every column and swaps in the case's value through
// literal_row_sql. decode_document then runs on that row with no table involved, so values the
// table would refuse still reach the decoder.
asio::awaitable<void> decode(DecodeCase c) {
  auto pool = co_await make_pool();
  const LiteralRow valid = {
      {"id", "'" + domain::DocumentId::new_id().str() + "'"},
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'"},
      {"knowledge_space_id", "'" + domain::KnowledgeSpaceId::new_id().str() + "'"},
      {"title", "'t'"},
      {"source_uri", "NULL::text"},
      {"storage_uri", "'u'"},
      {"mime_type", "'text/plain'"},
      {"size_bytes", "1::int8"},
      {"content_sha256", "'s'"},
      {"status", "'ready'"},
      {"error_message", "NULL::text"},
      {"metadata_json", "'{}'"},
      {"indexed_at", "now()"},
      {"created_at", "now()"},
      {"updated_at", "now()"},
      {"deleted_at", "NULL::timestamptz"},
  };
  auto row = co_await pool.query_one(pg::Statement{.sql = literal_row_sql(valid, c)});
  KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
  EXPECT_EQ(error_of(decode_document(*row)), c.outcome);
}

TEST_P(PgDocumentRepoDecode, RefusesValuesOutsideTheRecord) { run_blocking(decode(GetParam())); }

// A short id or an id of another kind in a column gives an inconsistency error naming the expected
// id type. An unknown status or one in the wrong case is also an inconsistency. A NULL title fails
// earlier, as a backend column error. Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    All, PgDocumentRepoDecode,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"Valid", "", "", "ok"},
        {"ShortId", "id", "'doc_abc'", inconsistent("DocumentId con formato inválido")},
        {"ShortOrgId", "organization_id", "'org_abc'", inconsistent("OrgId con formato inválido")},
        {"SpaceIdOfAnotherKind", "knowledge_space_id", "'" + domain::OrgId::new_id().str() + "'",
         inconsistent("KnowledgeSpaceId con formato inválido")},
        {"UnknownStatus", "status", "'indexed'", inconsistent("DocumentStatus desconocido")},
        {"StatusIsCaseSensitive", "status", "'Ready'", inconsistent("DocumentStatus desconocido")},
        {"NullTitle", "title", "NULL::text", RepositoryError::backend("column error").debug()},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pg_document_repo_pgtest
}  // namespace kestro::infra
