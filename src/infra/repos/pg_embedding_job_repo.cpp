/*
 * Stores embedding jobs in kestro.embedding_jobs for PgEmbeddingJobRepo. insert creates a job with
 * a fresh id, and update_status moves it between statuses. effects_of derives from the target
 * status which timestamps to set and whether to count an attempt, and passes these to SQL as
 * flags. Lookups go through optional_job, which maps database failures, treats no row as an empty
 * optional, and decodes through decode_embedding_job using the shared column list.
 */
#include "infra/repos/pg_embedding_job_repo.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_embedding_job_repo_local {
namespace {

// Shared by every SELECT and RETURNING here, so decode_embedding_job can rely on these names.
#define KESTRO_JOB_COLUMNS                                                                \
  "id, organization_id, document_id, status, attempts, last_error, started_at, finished_at, " \
  "created_at, updated_at"

// The organization is $1 and the id is $2, the reverse of the document statements; find binds them
// in this order.
constexpr pg::Statement kFind{
    .name = "embedding_job_find",
    .sql = "SELECT " KESTRO_JOB_COLUMNS
           " FROM kestro.embedding_jobs WHERE organization_id = $1 AND id = $2"};
// Only id, organization and document are supplied; every other returned column comes from what the
// table fills in on insert.
constexpr pg::Statement kInsert{
    .name = "embedding_job_insert",
    .sql = "INSERT INTO kestro.embedding_jobs (id, organization_id, document_id) "
           "VALUES ($1, $2, $3) RETURNING " KESTRO_JOB_COLUMNS};
// $5 start, $6 finish, $7 count: derived from the new status by the repository.
constexpr pg::Statement kUpdateStatus{
    .name = "embedding_job_update_status",
    .sql = "UPDATE kestro.embedding_jobs SET status = $3, last_error = $4, "
           "attempts = CASE WHEN $7 THEN attempts + 1 ELSE attempts END, "
           "started_at = CASE WHEN $5 AND started_at IS NULL THEN now() ELSE started_at END, "
           "finished_at = CASE WHEN $6 THEN now() ELSE finished_at END, updated_at = now() "
           "WHERE organization_id = $1 AND id = $2 RETURNING " KESTRO_JOB_COLUMNS};
// Has no organization filter and picks the job with the newest created_at. When two jobs share
// that timestamp, the one returned is not fixed by the query.
constexpr pg::Statement kLatestForDocument{
    .name = "embedding_job_latest_for_document",
    .sql = "SELECT " KESTRO_JOB_COLUMNS
           " FROM kestro.embedding_jobs WHERE document_id = $1 "
           "ORDER BY created_at DESC LIMIT 1"};

#undef KESTRO_JOB_COLUMNS

// What a move to `status` stamps and counts.
struct StatusEffects {
  bool start = false;   // started_at, the first time only
  bool finish = false;  // finished_at, every time
  bool count = false;   // attempts + 1
};

// Example: Running sets start and count, so a job entering Running again keeps its first
// started_at but gains an attempt. Pending touches none of the three. Each terminal status sets
// finished_at anew and also counts.
StatusEffects effects_of(domain::EmbeddingJobStatus status) {
  using S = domain::EmbeddingJobStatus;
  switch (status) {
    case S::Pending: return {false, false, false};
    case S::Running: return {true, false, true};
    case S::Succeeded:
    case S::Failed:
    case S::Cancelled: return {false, true, true};
  }
  std::unreachable();
}

app::EmbeddingJobRepo::FindResult optional_job(
    const std::expected<std::optional<pg::Row>, pg::DbFailure>& row) {
  // Same three outcomes as for documents: mapped failure, empty optional for no row, or the
  // decoded job.
  if (!row) return std::unexpected(map_database_error(row.error()));
  if (!*row) return std::nullopt;
  auto job = decode_embedding_job(**row);
  if (!job) return std::unexpected(std::move(job.error()));
  return std::move(*job);
}

}  // namespace
}  // namespace pg_embedding_job_repo_local

// Reads columns in select-list order and returns the first failure. last_error, started_at and
// finished_at are nullable and read as optionals.
std::expected<domain::EmbeddingJob, app::RepositoryError> decode_embedding_job(
    const pg::Row& row) {
  auto id = read_id<domain::EmbeddingJobId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto organization_id = read_id<domain::OrgId>(row, "organization_id");
  if (!organization_id) return std::unexpected(std::move(organization_id.error()));
  auto document_id = read_id<domain::DocumentId>(row, "document_id");
  if (!document_id) return std::unexpected(std::move(document_id.error()));
  auto status =
      read_word<domain::EmbeddingJobStatus>(row, "status", "EmbeddingJobStatus desconocido");
  if (!status) return std::unexpected(std::move(status.error()));
  auto attempts = get_column<std::int32_t>(row, "attempts");
  if (!attempts) return std::unexpected(std::move(attempts.error()));
  auto last_error = get_column<std::optional<std::string>>(row, "last_error");
  if (!last_error) return std::unexpected(std::move(last_error.error()));
  auto started_at = read_optional_time(row, "started_at");
  if (!started_at) return std::unexpected(std::move(started_at.error()));
  auto finished_at = read_optional_time(row, "finished_at");
  if (!finished_at) return std::unexpected(std::move(finished_at.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return domain::EmbeddingJob{.id = std::move(*id),
                              .organization_id = std::move(*organization_id),
                              .document_id = std::move(*document_id),
                              .status = *status,
                              .attempts = *attempts,
                              .last_error = std::move(*last_error),
                              .started_at = *started_at,
                              .finished_at = *finished_at,
                              .created_at = *created_at,
                              .updated_at = *updated_at};
}

auto PgEmbeddingJobRepo::find(domain::OrgId organization_id, domain::EmbeddingJobId id)
    -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_embedding_job_repo_local::kFind, organization_id, id);
  co_return pg_embedding_job_repo_local::optional_job(row);
}

auto PgEmbeddingJobRepo::insert(app::NewEmbeddingJob job) -> app::Awaitable<JobResult> {
  // The id is generated here rather than taken from the caller's NewEmbeddingJob.
  const auto id = domain::EmbeddingJobId::new_id();
  // query_one fits because a successful INSERT ... RETURNING always yields exactly one row.
  auto row = co_await pool_.query_one(pg_embedding_job_repo_local::kInsert, id, job.organization_id,
                                      job.document_id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_embedding_job(*row);
}

auto PgEmbeddingJobRepo::update_status(domain::OrgId organization_id, domain::EmbeddingJobId id,
                                       domain::EmbeddingJobStatus status,
                                       std::optional<std::string> last_error)
    -> app::Awaitable<FindResult> {
  // The flags must reach the statement in its $5, $6 and $7 order: start, finish, count.
  const pg_embedding_job_repo_local::StatusEffects effects =
      pg_embedding_job_repo_local::effects_of(status);
  auto row = co_await pool_.query_optional(pg_embedding_job_repo_local::kUpdateStatus,
                                           organization_id, id, status.text(), last_error,
                                           effects.start, effects.finish, effects.count);
  co_return pg_embedding_job_repo_local::optional_job(row);
}

auto PgEmbeddingJobRepo::latest_for_document(domain::DocumentId document_id)
    -> app::Awaitable<FindResult> {
  // Takes only a document id, so any organization check is left to the caller.
  auto row =
      co_await pool_.query_optional(pg_embedding_job_repo_local::kLatestForDocument, document_id);
  co_return pg_embedding_job_repo_local::optional_job(row);
}

}  // namespace kestro::infra
