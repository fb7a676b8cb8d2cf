/*
 * Writes end-user feedback on logged requests. find_request_end_user reads the end user of the
 * latest matching request log, and upsert stores one feedback row per request and API key,
 * replacing an earlier one.
 */
#include "infra/repos/pg_feedback_writer.hpp"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_feedback_writer_local {
namespace {

// Several logs may share a request id; ORDER BY started_at DESC LIMIT 1 takes the most recent.
constexpr pg::Statement kFindEndUser{
    .name = "feedback_find_request_end_user",
    .sql =
        "SELECT end_user_id FROM kestro.request_logs WHERE organization_id = $1 AND "
        "request_id = $2 AND api_key_id = $3 ORDER BY started_at DESC LIMIT 1"};
// On a clash on (request_id, api_key_id), the existing row keeps its id and organization_id, and
// the newly generated id is dropped.
constexpr pg::Statement kUpsert{
    .name = "feedback_upsert",
    .sql =
        "INSERT INTO kestro.request_feedback (id, organization_id, request_id, api_key_id, "
        "end_user_id, score, comment_redacted) VALUES ($1, $2, $3, $4, $5, $6, $7) ON "
        "CONFLICT (request_id, api_key_id) DO UPDATE SET end_user_id = "
        "EXCLUDED.end_user_id, score = EXCLUDED.score, comment_redacted = "
        "EXCLUDED.comment_redacted"};

}  // namespace
}  // namespace pg_feedback_writer_local

app::Awaitable<app::FeedbackWriter::LookupResult> PgFeedbackWriter::find_request_end_user(
    domain::OrgId organization_id, std::string request_id, domain::ApiKeyId api_key_id) {
  auto row = co_await pool_.query_optional(pg_feedback_writer_local::kFindEndUser,
                                           organization_id.str(), request_id, api_key_id.str());
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  // The nested optional keeps two cases apart: no matching log gives an empty outer optional, and
  // a log whose end_user_id is NULL gives an outer optional holding an empty inner one.
  if (!*row) co_return std::nullopt;
  auto end_user = get_column<std::optional<std::string>>(**row, "end_user_id");
  if (!end_user) co_return std::unexpected(end_user.error());
  co_return std::optional<std::optional<std::string>>(std::move(*end_user));
}

app::Awaitable<app::FeedbackWriter::WriteResult> PgFeedbackWriter::upsert(
    app::NewFeedback feedback) {
  // The comment parameter is always an empty optional, so both the insert and the conflict update
  // write NULL to comment_redacted.
  const std::optional<std::string> no_comment;
  auto done = co_await pool_.execute(pg_feedback_writer_local::kUpsert, feedback.id.str(),
                                     feedback.organization_id.str(), feedback.request_id,
                                     feedback.api_key_id.str(), feedback.end_user_id,
                                     feedback.score, no_comment);
  if (!done) co_return std::unexpected(map_database_error(done.error()));
  co_return WriteResult{};
}

}  // namespace kestro::infra
