// GET /v1/admin/request-logs, /v1/admin/audit-logs and /v1/admin/security-events.

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/dto/list_queries.hpp"
#include "api/dto/money_responses.hpp"
#include "api/json/body.hpp"
#include "api/query_string.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_logs/admin_logs.hpp"
#include "api/routes/admin_logs/console_log_paging.hpp"
#include "api/routes/admin_logs/log_items.hpp"
#include "application/ports/audit_log_repo.hpp"
#include "application/ports/request_log_repo.hpp"
#include "application/ports/security_event_repo.hpp"
#include "common/unicode.hpp"
#include "logging/log.hpp"

namespace kestro::api {
namespace log_routes_local {
namespace {

constexpr std::string_view kLogTarget = "kestro_api::routes::admin";
// The limit is counted in Unicode code points after trimming, not in bytes.
constexpr std::size_t kMaxEventKindChars = 128;

// Clamps a requested page size into 1..200; for example, 0 becomes 1 and 500 becomes 200. The
// audit and security lists apply it here before calling their sinks.
std::uint32_t effective_limit(std::uint32_t limit) {
  return std::clamp<std::uint32_t>(limit, 1, 200);
}

// Logs the repository error's display text as the reason, then answers the generic internal error
// through the caller, so the client gets no backend detail.
HttpResponse backend_failure(const admin_access::ConsoleCaller& caller, std::string_view message,
                             const app::RepositoryError& error) {
  logging::error(kLogTarget, message, {{"reason", error.display()}});
  return caller.fail(ApiError::internal());
}

}  // namespace
}  // namespace log_routes_local

app::Awaitable<HttpResponse> list_request_logs(std::shared_ptr<const AppState> state,
                                               HttpRequest req) {
  // A failed caller extraction is already a response and is returned as is. A failed query decode
  // answers as a plain error, and only the checks after that answer through `caller->fail`.
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto query = decode_query<LogListQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  auto window = check_console_log_query<domain::RequestLogId>(query->cursor, query->from,
                                                              query->to, query->limit);
  if (!window) co_return caller->fail(std::move(window.error()));
  // The caller's organization scopes the query, and the limit goes to the repository as asked.
  app::RequestLogQuery list_query{.organization_id = caller->user.organization_id,
                                  .cursor = std::move(window->cursor),
                                  .from = window->from,
                                  .to = window->to,
                                  .limit = window->limit};
  auto page = co_await state->request_logs->list(std::move(list_query));
  if (!page)
    co_return log_routes_local::backend_failure(*caller, "list_request_logs backend error",
                                                page.error());
  json::CursorPage<RequestLogItemDto> body;
  body.data.reserve(page->items.size());
  for (auto& log : page->items) body.data.push_back(request_log_to_dto(std::move(log)));
  // The next cursor comes from the repository's page, unlike the audit and security lists, which
  // take it from the last item.
  if (page->next_cursor) body.next_cursor = page->next_cursor->str();
  body.has_more = page->has_more;
  co_return admin_access::json_answer(200, body);
}

app::Awaitable<HttpResponse> list_audit_logs(std::shared_ptr<const AppState> state,
                                             HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto query = decode_query<LogListQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  auto window = check_console_log_query<domain::AuditLogId>(query->cursor, query->from, query->to,
                                                            query->limit);
  if (!window) co_return caller->fail(std::move(window.error()));
  app::AuditLogQuery list_query{.after = std::move(window->cursor),
                                .from = window->from,
                                .to = window->to,
                                .limit = log_routes_local::effective_limit(window->limit)};
  auto page = co_await state->auth.audit_sink->list(caller->user.organization_id,
                                                    std::move(list_query));
  if (!page)
    co_return log_routes_local::backend_failure(*caller, "list_audit_logs backend error",
                                                page.error());
  json::CursorPage<AuditLogItemDto> body;
  body.has_more = page->has_more;
  // The cursor is the id of the last row returned and is set only when more rows follow. It is
  // read before the loop below moves each entry into its DTO, because afterwards that id would be
  // moved from. An empty page yields no cursor even with `has_more` set.
  if (page->has_more && !page->items.empty()) body.next_cursor = page->items.back().id.str();
  body.data.reserve(page->items.size());
  for (auto& entry : page->items) body.data.push_back(audit_log_to_dto(std::move(entry)));
  co_return admin_access::json_answer(200, body);
}

app::Awaitable<HttpResponse> list_security_events(std::shared_ptr<const AppState> state,
                                                  HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto query = decode_query<SecurityEventListQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  std::optional<domain::Severity> severity;
  std::optional<std::string> event_kind;
  // Runs inside `check_console_log_query` only after cursor, from and to have passed. It fills
  // `severity` and `event_kind` through its reference captures. Severity is checked before
  // `event_kind`, so a request with both wrong answers on severity. When it returns an error, the
  // window fails and neither value is used.
  const auto filters = [&]() -> std::optional<ApiError> {
    if (query->severity) {
      severity = parse_severity(*query->severity);
      if (!severity) {
        return ApiError::invalid_field(
            "severity", "Severity inválida. Esperado: info | low | medium | high | critical.");
      }
    }
    if (query->event_kind) {
      // For example, "  login " is kept as "login". Text made only of white space trims to 0 code
      // points and answers 400, as does text of 129 code points.
      const std::string_view kind = common::trim_white_space(*query->event_kind);
      const std::size_t chars = common::count_code_points(kind);
      if (chars == 0 || chars > log_routes_local::kMaxEventKindChars) {
        return ApiError::invalid_field("event_kind",
                                       "event_kind debe tener 1..=128 caracteres no vacíos.");
      }
      event_kind = std::string(kind);
    }
    return std::nullopt;
  };
  auto window = check_console_log_query<domain::SecurityEventId>(query->cursor, query->from,
                                                                 query->to, query->limit, filters);
  if (!window) co_return caller->fail(std::move(window.error()));
  // Severity and event kind stay absent when the query did not give them, so the sink applies no
  // such filter.
  app::SecurityEventQuery list_query{.after = std::move(window->cursor),
                                     .from = window->from,
                                     .to = window->to,
                                     .severity = severity,
                                     .event_kind = std::move(event_kind),
                                     .limit = log_routes_local::effective_limit(window->limit)};
  auto page = co_await state->auth.security_sink->list(caller->user.organization_id,
                                                       std::move(list_query));
  if (!page)
    co_return log_routes_local::backend_failure(*caller, "list_security_events backend error",
                                                page.error());
  json::CursorPage<SecurityEventItemDto> body;
  body.has_more = page->has_more;
  // As with audit logs, the cursor is taken from the last event before the loop moves the events
  // out, and only when more follow.
  if (page->has_more && !page->items.empty()) body.next_cursor = page->items.back().id.str();
  body.data.reserve(page->items.size());
  for (auto& event : page->items) body.data.push_back(security_event_to_dto(std::move(event)));
  co_return admin_access::json_answer(200, body);
}

}  // namespace kestro::api
