// Embedding jobs: stamps and attempts decided in SQL from the new status, updates blind to other
// organizations, the latest job of a document, and rows that break the record refused.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/knowledge_repos_fixture.hpp"
#include "infra/repos/literal_row.hpp"
#include "infra/repos/pg_embedding_job_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_embedding_job_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::NewEmbeddingJob;
using app::RepositoryError;
using domain::EmbeddingJob;
using domain::EmbeddingJobStatus;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::LiteralRow;
using identity_testing::literal_row_sql;
using identity_testing::make_pool;
using knowledge_testing::seed_document_owner;
using testing_support::run_blocking;

using Found = std::optional<EmbeddingJob>;

asio::awaitable<void> stamps_and_attempts() {
  auto pool = co_await make_pool();
  PgEmbeddingJobRepo repo(pool);
  auto owner = co_await seed_document_owner(pool);
  const NewEmbeddingJob new_job{owner.org, owner.document};
  auto job = co_await repo.insert(new_job);
  KESTRO_CO_ASSERT(job.has_value()) << error_of(job);
  // The id must parse back as an EmbeddingJobId, so the repository hands out ids in the domain's
  // own format and not just any text.
  EXPECT_TRUE(domain::EmbeddingJobId::parse(job->id.view()).has_value());
  EXPECT_EQ(job->organization_id, owner.org);
  EXPECT_EQ(job->document_id, owner.document);
  EXPECT_EQ(job->status, EmbeddingJobStatus::Pending);
  EXPECT_EQ(job->attempts, 0);
  EXPECT_EQ(job->last_error, std::nullopt);
  EXPECT_EQ(job->started_at, std::nullopt);
  EXPECT_EQ(job->finished_at, std::nullopt);

  // Each step: the status written, the error given, and what must hold afterwards.
  struct Step {
    EmbeddingJobStatus status;
    std::optional<std::string> error;
    std::int32_t attempts;
  };
  // Attempts rise by one on each move to any status but Pending, and a move to Pending leaves them
  // as they are. Traced: 0, Running 1, Failed 2, Running 3, Succeeded 4, back to Pending still 4.
  // The error given is stored as is, even with Pending ("stale"), and a later nullopt clears it.
  const std::vector<Step> steps = {
      {EmbeddingJobStatus::Pending, "stale", 0},
      {EmbeddingJobStatus::Running, std::nullopt, 1},
      {EmbeddingJobStatus::Failed, "embedding_failed", 2},
      {EmbeddingJobStatus::Running, std::nullopt, 3},
      {EmbeddingJobStatus::Succeeded, std::nullopt, 4},
      {EmbeddingJobStatus::Pending, std::nullopt, 4},
  };
  // seen[i] is the row returned after steps[i]: 0 Pending, 1 first Running, 2 Failed, 3 second
  // Running, 4 Succeeded, 5 back to Pending.
  std::vector<EmbeddingJob> seen;
  for (const auto& step : steps) {
    auto updated = co_await repo.update_status(owner.org, job->id, step.status, step.error);
    auto u = found(updated);
    KESTRO_CO_ASSERT(u.has_value());
    EXPECT_EQ(u->status, step.status);
    EXPECT_EQ(u->last_error, step.error);
    EXPECT_EQ(u->attempts, step.attempts);
    // updated_at must rise strictly on every update, even back-to-back ones. The first step is
    // compared with the inserted job and each later one with the previous step's row.
    EXPECT_GT(u->updated_at, seen.empty() ? job->updated_at : seen.back().updated_at);
    seen.push_back(*u);
  }
  // Pending changes no stamp; the first running stamps the start, never moved afterwards.
  EXPECT_EQ(seen[0].started_at, std::nullopt);
  EXPECT_EQ(seen[0].finished_at, std::nullopt);
  KESTRO_CO_ASSERT(seen[1].started_at.has_value());
  EXPECT_EQ(seen[1].finished_at, std::nullopt);
  EXPECT_EQ(seen[3].started_at, seen[1].started_at);
  EXPECT_EQ(seen[4].started_at, seen[1].started_at);
  // Each final status stamps the finish again; a later move back leaves it.
  KESTRO_CO_ASSERT(seen[2].finished_at.has_value());
  EXPECT_EQ(seen[3].finished_at, seen[2].finished_at);
  KESTRO_CO_ASSERT(seen[4].finished_at.has_value());
  EXPECT_GT(*seen[4].finished_at, *seen[2].finished_at);
  EXPECT_EQ(seen[5].finished_at, seen[4].finished_at);
  EXPECT_EQ(seen[5].started_at, seen[1].started_at);
  // A fresh read equals the last row update_status returned, so what update_status returns is what
  // is stored.
  auto read = co_await repo.find(owner.org, job->id);
  EXPECT_EQ(found(read), Found(seen.back()));
}

TEST(PgEmbeddingJobRepo, StatusMovesStampStartAndFinishAndCountAttemptsInSql) {
  run_blocking(stamps_and_attempts());
}

asio::awaitable<void> scoped() {
  auto pool = co_await make_pool();
  PgEmbeddingJobRepo repo(pool);
  auto owner = co_await seed_document_owner(pool);
  const NewEmbeddingJob new_job{owner.org, owner.document};
  auto job = co_await repo.insert(new_job);
  KESTRO_CO_ASSERT(job.has_value()) << error_of(job);
  auto other = co_await identity_testing::seed_org(pool);

  // An update under another organization comes back as success with no row, not as an error. The
  // reads below show the row kept its Pending status and empty error.
  auto foreign = co_await repo.update_status(other, job->id, EmbeddingJobStatus::Running, "x");
  EXPECT_EQ(found(foreign), Found());
  auto foreign_find = co_await repo.find(other, job->id);
  EXPECT_EQ(found(foreign_find), Found());
  auto unchanged = co_await repo.find(owner.org, job->id);
  EXPECT_EQ(found(unchanged), Found(*job));
  // An id that was never inserted gives the same empty answer as a job of another organization, so
  // a caller cannot tell the two apart.
  auto unknown = co_await repo.update_status(owner.org, domain::EmbeddingJobId::new_id(),
                                             EmbeddingJobStatus::Failed, std::nullopt);
  EXPECT_EQ(found(unknown), Found());

  // The document id was never seeded, so the insert breaks a foreign key. It surfaces as a backend
  // error carrying sqlstate 23503.
  const NewEmbeddingJob orphan{owner.org, domain::DocumentId::new_id()};
  auto refused = co_await repo.insert(orphan);
  EXPECT_EQ(error_of(refused), RepositoryError::backend("db error sqlstate=23503").debug());
}

TEST(PgEmbeddingJobRepo, AnotherOrganizationsJobIsNeitherFoundNorChanged) {
  run_blocking(scoped());
}

asio::awaitable<void> latest() {
  auto pool = co_await make_pool();
  PgEmbeddingJobRepo repo(pool);
  auto owner = co_await seed_document_owner(pool);
  // With no job yet, the lookup succeeds with no row rather than failing.
  auto none = co_await repo.latest_for_document(owner.document);
  EXPECT_EQ(found(none), Found());

  const NewEmbeddingJob new_job{owner.org, owner.document};
  auto first = co_await repo.insert(new_job);
  KESTRO_CO_ASSERT(first.has_value()) << error_of(first);
  auto second = co_await repo.insert(new_job);
  KESTRO_CO_ASSERT(second.has_value()) << error_of(second);
  // Touching the older job does not make it the latest: creation time decides.
  auto touched = co_await repo.update_status(owner.org, first->id, EmbeddingJobStatus::Running,
                                             std::nullopt);
  KESTRO_CO_ASSERT(touched.has_value());
  auto newest = co_await repo.latest_for_document(owner.document);
  // The newest job is returned exactly as inserted, untouched by the update of the older one.
  EXPECT_EQ(found(newest), Found(*second));
}

TEST(PgEmbeddingJobRepo, LatestForDocumentIsTheLastCreated) { run_blocking(latest()); }

// Each DecodeCase names a test, a column, a literal for that column and the expected outcome text.
class PgEmbeddingJobRepoDecode : public testing::TestWithParam<DecodeCase> {};

asio::awaitable<void> decode(DecodeCase c) {
  auto pool = co_await make_pool();
  // Every column as an SQL literal that decodes cleanly. Each case names one of these columns and
  // a literal for it, and the Valid case names none.
  const LiteralRow valid = {
      {"id", "'" + domain::EmbeddingJobId::new_id().str() + "'"},
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'"},
      {"document_id", "'" + domain::DocumentId::new_id().str() + "'"},
      {"status", "'running'"},
      {"attempts", "1::int4"},
      {"last_error", "NULL::text"},
      {"started_at", "now()"},
      {"finished_at", "NULL::timestamptz"},
      {"created_at", "now()"},
      {"updated_at", "now()"},
  };
  // The row is built from literals and not read from a stored job, so values the table might
  // refuse can still reach decode_embedding_job.
  auto row = co_await pool.query_one(pg::Statement{.sql = literal_row_sql(valid, c)});
  KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
  // error_of yields "ok" for a decoded job, otherwise the error's debug text, which must match the
  // case.
  EXPECT_EQ(error_of(decode_embedding_job(*row)), c.outcome);
}

TEST_P(PgEmbeddingJobRepoDecode, RefusesValuesOutsideTheRecord) {
  run_blocking(decode(GetParam()));
}

// Ids of the wrong form are refused, including a well-formed OrgId standing in a document_id
// column. Status text must match exactly, so 'Running' is unknown. A NULL attempts value fails as
// a backend column error, not as an inconsistency.
INSTANTIATE_TEST_SUITE_P(
    All, PgEmbeddingJobRepoDecode,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"Valid", "", "", "ok"},
        {"ShortId", "id", "'job_abc'", inconsistent("EmbeddingJobId con formato inválido")},
        {"ShortOrgId", "organization_id", "'org_abc'", inconsistent("OrgId con formato inválido")},
        {"DocumentIdOfAnotherKind", "document_id", "'" + domain::OrgId::new_id().str() + "'",
         inconsistent("DocumentId con formato inválido")},
        {"UnknownStatus", "status", "'queued'", inconsistent("EmbeddingJobStatus desconocido")},
        {"StatusIsCaseSensitive", "status", "'Running'",
         inconsistent("EmbeddingJobStatus desconocido")},
        {"NullAttempts", "attempts", "NULL::int4",
         RepositoryError::backend("column error").debug()},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pg_embedding_job_repo_pgtest
}  // namespace kestro::infra
