/*
 * Lists an organization's request feedback newest first, one page at a time. list passes the
 * caller's page size through clamp_page_limit and runs the keyset query kList with the
 * organization, the cursor id and that limit. A database failure becomes a repository error
 * through map_database_error; otherwise decode_rows hands the rows to decode_feedback one by one.
 */
#include "infra/repos/pg_feedback_repo.hpp"

#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_feedback_repo_local {
namespace {

// The anchor is looked up inside the organization, so another organization's id pages nothing.
// Served by request_feedback_org_created_idx (organization_id, created_at DESC).
constexpr pg::Statement kList{
    .name = "feedback_list",
    .sql = "WITH anchor AS (SELECT created_at, id FROM kestro.request_feedback "
           "WHERE organization_id = $1 AND id = $2) "
           "SELECT id, request_id, api_key_id, end_user_id, score, comment_redacted, created_at "
           "FROM kestro.request_feedback WHERE organization_id = $1 "
           "AND (NOT EXISTS (SELECT 1 FROM anchor) "
           "OR (created_at, id) < (SELECT created_at, id FROM anchor)) "
           "ORDER BY created_at DESC, id DESC LIMIT $3"};

// Reads the columns in select-list order and returns the first read failure unchanged. end_user_id
// and comment_redacted may be NULL, and score is read as plain text.
RowResult<app::FeedbackEntry> decode_feedback(const pg::Row& row) {
  auto id = read_id<domain::FeedbackId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto request_id = get_column<std::string>(row, "request_id");
  if (!request_id) return std::unexpected(std::move(request_id.error()));
  auto api_key_id = get_column<std::string>(row, "api_key_id");
  if (!api_key_id) return std::unexpected(std::move(api_key_id.error()));
  auto end_user_id = get_column<std::optional<std::string>>(row, "end_user_id");
  if (!end_user_id) return std::unexpected(std::move(end_user_id.error()));
  auto score = get_column<std::string>(row, "score");
  if (!score) return std::unexpected(std::move(score.error()));
  auto comment = get_column<std::optional<std::string>>(row, "comment_redacted");
  if (!comment) return std::unexpected(std::move(comment.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  return app::FeedbackEntry{.id = std::move(*id),
                            .request_id = std::move(*request_id),
                            .api_key_id = std::move(*api_key_id),
                            .end_user_id = std::move(*end_user_id),
                            .score = std::move(*score),
                            .comment_redacted = std::move(*comment),
                            .created_at = *created_at};
}

}  // namespace
}  // namespace pg_feedback_repo_local

auto PgFeedbackRepo::list(app::FeedbackPageQuery query) -> app::Awaitable<ListResult> {
  // The caller's limit goes through clamp_page_limit and is passed as a 64-bit integer to LIMIT
  // $3.
  const std::int64_t limit = clamp_page_limit(query.limit);
  // Cursor trace: if after_id names a row created at 10:00 with id f7, the page holds rows older
  // than 10:00, or at 10:00 with a smaller id. An after_id that matches no row in this
  // organization leaves the anchor empty, so the first page is returned.
  auto rows = co_await pool_.query(pg_feedback_repo_local::kList, query.organization_id,
                                   query.after_id, limit);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, pg_feedback_repo_local::decode_feedback);
}

}  // namespace kestro::infra
