/*
 * Maps request logs to and from kestro.request_logs. Writes go through add_request_log_insert,
 * which appends one bound insert to a caller's pipeline. insert builds a one-entry pipeline only
 * to reuse that binding, then runs the entry on the pool under a freshly generated id. list
 * fetches one row past the page limit to learn whether more rows exist, and decodes each row with
 * decode_request_log. That decoder checks every column and stops at the first failure. Unsigned
 * counters are widened to 64 bits on write and range-checked back to 32 bits on read.
 */
#include "infra/repos/pg_request_log_repo.hpp"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_request_log_repo_local {
namespace {

// The eighteen placeholders follow the column list in order, and add_request_log_insert must pass
// its arguments in that same order. The route decision arrives as text and is cast to jsonb by the
// statement itself.
constexpr pg::Statement kInsert{
    .name = "request_log_insert",
    .sql = "INSERT INTO kestro.request_logs (id, request_id, organization_id, api_key_id, status, "
           "http_status, error_code, requested_mode, selected_provider_id, selected_model_id, "
           "model, route_decision_json, end_user_id, tokens_input, tokens_output, latency_ms, "
           "started_at, finished_at) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12::jsonb, $13, $14, $15, $16, "
           "$17, $18)"};
// Served by request_logs_org_id_idx: the organization and the descending id order.
constexpr pg::Statement kList{
    .name = "request_log_list",
    .sql = "SELECT id, request_id, organization_id, api_key_id, status, http_status, error_code, "
           "requested_mode, selected_provider_id, selected_model_id, model, "
           "route_decision_json::text AS route_decision_json, end_user_id, tokens_input, "
           "tokens_output, latency_ms, started_at, finished_at FROM kestro.request_logs "
           "WHERE organization_id = $1 AND ($2::text IS NULL OR id < $2) "
           "AND ($3::timestamptz IS NULL OR started_at >= $3) "
           "AND ($4::timestamptz IS NULL OR started_at <= $4) ORDER BY id DESC LIMIT $5"};

// Widens an optional 32-bit counter to a signed 64-bit value for binding, and an empty optional
// stays empty so the column gets NULL. For example, 4294967295 stays 4294967295, where a cast to
// int32 would give -1.
std::optional<std::int64_t> wide(const std::optional<std::uint32_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// The three counters share one refusal.
RowResult<std::optional<std::uint32_t>> read_counter(const pg::Row& row, std::string_view column) {
  // Read as int64 so that any stored value can be range-checked before it is narrowed.
  auto v = get_column<std::optional<std::int64_t>>(row, column);
  if (!v) return std::unexpected(std::move(v.error()));
  // A NULL counter is valid and yields an empty optional, not an error.
  if (!*v) return std::optional<std::uint32_t>();
  // Values below 0 or above 4294967295 fail the row instead of being truncated; otherwise
  // 4294967296 would become 0.
  if (**v < 0 || **v > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(inconsistent_row_error("request_logs contador fuera de rango"));
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**v));
}

}  // namespace
}  // namespace pg_request_log_repo_local

// Binds the log's fields in kInsert's placeholder order. Enums are sent as their text, http_status
// as int32, and the three counters through wide. The caller owns the pipeline and decides when it
// runs.
void add_request_log_insert(pg::Pipeline& batch, const domain::RequestLogId& id,
                            const app::NewRequestLog& log) {
  // An absent requested mode binds NULL.
  std::optional<std::string_view> mode;
  if (log.requested_mode) mode = log.requested_mode->text();
  batch.add(pg_request_log_repo_local::kInsert, id, log.request_id, log.organization_id,
            log.api_key_id, log.status.text(), static_cast<std::int32_t>(log.http_status),
            log.error_code, mode, log.selected_provider_id, log.selected_model_id, log.model,
            log.route_decision_json, log.end_user_id,
            pg_request_log_repo_local::wide(log.tokens_input),
            pg_request_log_repo_local::wide(log.tokens_output),
            pg_request_log_repo_local::wide(log.latency_ms), log.started_at, log.finished_at);
}

// Reads each column in turn and returns the first error it meets, so the order of these reads
// decides which fault a row with several faults reports. Words outside the domain sets and
// out-of-range numbers become inconsistent-row errors.
std::expected<app::RequestLog, app::RepositoryError> decode_request_log(const pg::Row& row) {
  using OptionalText = std::optional<std::string>;
  auto id = read_id<domain::RequestLogId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto api_key = read_optional_id<domain::ApiKeyId>(row, "api_key_id");
  if (!api_key) return std::unexpected(std::move(api_key.error()));
  auto provider = read_optional_id<domain::ProviderId>(row, "selected_provider_id");
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto model_id = read_optional_id<domain::ModelId>(row, "selected_model_id");
  if (!model_id) return std::unexpected(std::move(model_id.error()));
  auto status =
      read_word<domain::RequestLogStatus>(row, "status", "request_logs.status fuera del CHECK");
  if (!status) return std::unexpected(std::move(status.error()));
  auto mode_text = get_column<OptionalText>(row, "requested_mode");
  if (!mode_text) return std::unexpected(std::move(mode_text.error()));
  std::optional<domain::RoutingMode> mode;
  // NULL is accepted here; only non-null text that RoutingMode::parse rejects fails the row.
  if (*mode_text) {
    mode = domain::RoutingMode::parse(**mode_text);
    if (!mode) {
      return std::unexpected(inconsistent_row_error("request_logs.requested_mode fuera del CHECK"));
    }
  }
  auto http_status = get_column<std::int32_t>(row, "http_status");
  if (!http_status) return std::unexpected(std::move(http_status.error()));
  // Keeps the value within 0..65535 so that the uint16 cast at the end cannot wrap; 70000 is
  // rejected rather than becoming 4464.
  if (*http_status < 0 || *http_status > 65535) {
    return std::unexpected(inconsistent_row_error("request_logs.http_status inválido"));
  }
  auto request_id = get_column<std::string>(row, "request_id");
  if (!request_id) return std::unexpected(std::move(request_id.error()));
  auto error_code = get_column<OptionalText>(row, "error_code");
  if (!error_code) return std::unexpected(std::move(error_code.error()));
  auto model = get_column<OptionalText>(row, "model");
  if (!model) return std::unexpected(std::move(model.error()));
  // kList casts the jsonb column to text under this alias, so the value arrives as a string.
  auto route = get_column<OptionalText>(row, "route_decision_json");
  if (!route) return std::unexpected(std::move(route.error()));
  auto end_user = get_column<OptionalText>(row, "end_user_id");
  if (!end_user) return std::unexpected(std::move(end_user.error()));
  auto tokens_input = pg_request_log_repo_local::read_counter(row, "tokens_input");
  if (!tokens_input) return std::unexpected(std::move(tokens_input.error()));
  auto tokens_output = pg_request_log_repo_local::read_counter(row, "tokens_output");
  if (!tokens_output) return std::unexpected(std::move(tokens_output.error()));
  auto latency = pg_request_log_repo_local::read_counter(row, "latency_ms");
  if (!latency) return std::unexpected(std::move(latency.error()));
  auto started_at = read_time(row, "started_at");
  if (!started_at) return std::unexpected(std::move(started_at.error()));
  auto finished_at = read_optional_time(row, "finished_at");
  if (!finished_at) return std::unexpected(std::move(finished_at.error()));
  return app::RequestLog{.id = std::move(*id),
                         .request_id = std::move(*request_id),
                         .organization_id = std::move(*org),
                         .api_key_id = std::move(*api_key),
                         .status = *status,
                         .http_status = static_cast<std::uint16_t>(*http_status),
                         .error_code = std::move(*error_code),
                         .requested_mode = mode,
                         .selected_provider_id = std::move(*provider),
                         .selected_model_id = std::move(*model_id),
                         .model = std::move(*model),
                         .route_decision_json = std::move(*route),
                         .end_user_id = std::move(*end_user),
                         .tokens_input = *tokens_input,
                         .tokens_output = *tokens_output,
                         .latency_ms = *latency,
                         .started_at = *started_at,
                         .finished_at = *finished_at};
}

// The id is generated here and returned on success. Only the pipeline's first entry is run,
// directly on the pool, so the insert goes out as a single statement.
auto PgRequestLogRepo::insert(app::NewRequestLog log) -> app::Awaitable<InsertResult> {
  auto id = domain::RequestLogId::new_id();
  pg::Pipeline one;
  add_request_log_insert(one, id, log);
  // entry refers into the local pipeline, which lives in the coroutine frame across the co_await.
  const auto& entry = one.entries().front();
  auto done = co_await pool_.run(entry.statement, entry.params);
  if (!done) co_return std::unexpected(map_database_error(done.error()));
  co_return id;
}

auto PgRequestLogRepo::list(app::RequestLogQuery query) -> app::Awaitable<ListResult> {
  // Asking for limit + 1 rows gives has_more without a count query. For example, with a limit of
  // 50, getting 51 rows back sets has_more; the 51st row is dropped and the 50th row's id becomes
  // the cursor.
  const std::int64_t limit = clamp_page_limit(query.limit);
  auto rows = co_await pool_.query(pg_request_log_repo_local::kList, query.organization_id,
                                   query.cursor, query.from, query.to, limit + 1);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  // The look-ahead row is decoded too: a broken row fails the page whichever side it falls on.
  auto items = decode_rows(*rows, decode_request_log);
  if (!items) co_return std::unexpected(std::move(items.error()));
  app::RequestLogPage page{.items = std::move(*items),
                           .has_more = rows->size() > static_cast<std::size_t>(limit)};
  // The cursor is the id of the last kept row, and kList continues with ids strictly below it,
  // matching its descending id order.
  if (page.has_more) {
    page.items.pop_back();
    page.next_cursor = page.items.back().id;
  }
  co_return page;
}

}  // namespace kestro::infra
