/*
 * Serves the admin webhook routes for the caller's organization. List and get read the webhook
 * repository directly, while create, update, rotate and delete run the webhook use cases with the
 * dependencies deps_of gathers. Each handler first extracts the caller and returns that failure
 * unchanged; it then checks body, path id and fields in a fixed order and answers any later
 * failure through caller->fail. Repository and use-case errors all end in
 * webhook_admin_error_response, and the full signing secret appears only in the create and rotate
 * answers. The router binds the six handlers, each lambda holding its own copy of the shared state
 * pointer.
 */
#include "api/routes/admin_webhooks/admin_webhooks.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/dto/list_queries.hpp"
#include "api/dto/settings_requests.hpp"
#include "api/dto/settings_responses.hpp"
#include "api/json/body.hpp"
#include "api/json/secret_text.hpp"
#include "api/query_string.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "application/ports/webhook_repository.hpp"
#include "application/usecases/admin/admin_error_mapping.hpp"
#include "logging/log.hpp"

namespace kestro::api {
namespace admin_webhooks_local {
namespace {

constexpr std::string_view kLogTarget = "kestro_api::routes::admin_webhooks";
// Page size when limit is absent, and the ceiling limit is clamped to when given.
constexpr std::uint32_t kDefaultPageSize = 50;
constexpr std::uint32_t kMaxPageSize = 200;
// Most events one webhook may subscribe to: 50 passes, 51 fails.
constexpr std::size_t kMaxEvents = 50;

// Spanish client messages, each sent with the field it concerns.
constexpr std::string_view kMsgInvalidUrl = "La URL debe usar https://.";
constexpr std::string_view kMsgTargetNotAllowed = "La URL apunta a una dirección no permitida.";
constexpr std::string_view kMsgEventsRequired = "Se requiere al menos un evento.";
constexpr std::string_view kMsgTooManyEvents = "Demasiados eventos suscritos.";
constexpr std::string_view kMsgInvalidStatus =
    "Status inválido. Esperado: active | paused | disabled.";
constexpr std::string_view kMsgInvalidCursor = "Cursor inválido.";

using admin_access::ConsoleCaller;
using admin_access::json_answer;

// Built anew on each call from the shared state; the audit sink and clock come from its auth
// section.
app::WebhookAdminDeps deps_of(const AppState& state) {
  return app::WebhookAdminDeps{.webhooks = state.webhooks,
                               .secrets = state.secret_provider,
                               .audit_log = state.auth.audit_sink,
                               .clock = state.auth.clock,
                               .target_check = state.webhook_target_check};
}

// Only the secret's prefix and suffix are exposed, so list, get and update never return the full
// secret.
WebhookDto webhook_dto(domain::Webhook webhook) {
  return WebhookDto{.id = std::move(webhook.id),
                    .url = std::move(webhook.target_url),
                    .events = std::move(webhook.events),
                    .status = webhook.status,
                    .secret_prefix = std::move(webhook.secret_prefix),
                    .secret_suffix = std::move(webhook.secret_suffix),
                    .created_at = webhook.created_at};
}

// Create answers 201 and rotate answers 200 with this same body, the full secret wrapped in
// SecretText.
HttpResponse created_answer(std::uint16_t status, app::WebhookWithSecret made) {
  WebhookCreatedDto body{.webhook = webhook_dto(std::move(made.webhook)),
                         .secret = json::SecretText(std::move(made.secret))};
  return json_answer(status, body);
}

}  // namespace
}  // namespace admin_webhooks_local

// Maps use-case error kinds to answers; only Backend writes a log event, and its detail stays in
// the log.
ApiError webhook_admin_error_response(const app::WebhookAdminError& error) {
  using Kind = app::WebhookAdminError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return admin_access::resource_not_found();
    case Kind::InvalidUrl:
      return ApiError::invalid_field("url", admin_webhooks_local::kMsgInvalidUrl);
    case Kind::TargetNotAllowed:
      return ApiError::invalid_field("url", admin_webhooks_local::kMsgTargetNotAllowed);
    case Kind::EventsRequired:
      return ApiError::invalid_field("events", admin_webhooks_local::kMsgEventsRequired);
    // Sealing and secret-generation failures give the generic internal error without a log event
    // here.
    case Kind::SealFailed:
    case Kind::SecretGenerationFailed: return ApiError::internal();
    case Kind::Backend:
      logging::error(admin_webhooks_local::kLogTarget, "webhook admin backend error",
                     {{"reason", error.detail}});
      return ApiError::internal();
  }
  std::unreachable();
}

// Checks count before content: an empty list fails as required, more than 50 as too many, and only
// then is any NUL rejected. Duplicates and event names are not checked here.
std::expected<std::vector<std::string>, ApiError> validate_webhook_events(
    std::vector<std::string> events) {
  if (events.empty())
    return std::unexpected(
        ApiError::invalid_field("events", admin_webhooks_local::kMsgEventsRequired));
  if (events.size() > admin_webhooks_local::kMaxEvents) {
    return std::unexpected(
        ApiError::invalid_field("events", admin_webhooks_local::kMsgTooManyEvents));
  }
  if (admin_access::holds_nul(events)) {
    return std::unexpected(ApiError::unsupported_character("events"));
  }
  return events;
}

// Each field is optional, and an absent one stays unset in the command. The checks run in this
// order: NUL in the URL, then events, then status. The URL gets no other check here.
std::expected<app::UpdateWebhookCommand, ApiError> validate_update_webhook_request(
    std::optional<std::string> url, std::optional<std::vector<std::string>> events,
    std::optional<std::string> status) {
  app::UpdateWebhookCommand command;
  // Before anything is sealed or written: PostgreSQL text cannot hold U+0000.
  if (url && admin_access::holds_nul(*url)) {
    return std::unexpected(ApiError::unsupported_character("url"));
  }
  // Events, when given, get the same checks as on create, so an empty list is rejected rather than
  // clearing the subscriptions.
  if (events) {
    auto checked = validate_webhook_events(std::move(*events));
    if (!checked) return std::unexpected(std::move(checked.error()));
    command.events = std::move(*checked);
  }
  if (status) {
    // Any text that does not parse as a webhook status answers the invalid-status error, which
    // lists the accepted values.
    auto parsed = domain::WebhookStatus::parse(*status);
    if (!parsed)
      return std::unexpected(
          ApiError::invalid_field("status", admin_webhooks_local::kMsgInvalidStatus));
    command.status = *parsed;
  }
  command.url = std::move(url);
  return command;
}

app::Awaitable<HttpResponse> list_webhooks(std::shared_ptr<const AppState> state,
                                           HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto query = decode_query<CursorQuery>(req.query());
  // A malformed query string is answered as decode_query built it, without caller->fail.
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  std::optional<domain::WebhookId> cursor;
  if (query->cursor) {
    // A cursor that does not parse as a webhook id is rejected before any repository read.
    auto parsed = domain::WebhookId::parse(*query->cursor);
    if (!parsed)
      co_return caller->fail(
          ApiError::invalid_field("cursor", admin_webhooks_local::kMsgInvalidCursor));
    cursor = std::move(*parsed);
  }
  const auto actor = caller->actor();
  // limit 0 becomes 1 and 500 becomes 200; an absent limit gives 50.
  const std::uint32_t page =
      query->limit ? std::clamp<std::uint32_t>(*query->limit, 1, admin_webhooks_local::kMaxPageSize)
                   : admin_webhooks_local::kDefaultPageSize;
  // One row past the page tells whether another page follows.
  auto rows = co_await state->webhooks->list(actor.organization_id, std::move(cursor), page + 1);
  if (!rows) {
    co_return caller->fail(webhook_admin_error_response(
        app::admin_error_from_repository<app::WebhookAdminError>(rows.error())));
  }
  json::CursorPage<WebhookDto> body;
  // E.g. limit 10: up to eleven rows are asked for; if eleven come back, has_more is true and the
  // eleventh is dropped below.
  body.has_more = rows->size() > page;
  // The repository serves at most 200 rows, so a full page of 200 cannot carry its look-ahead
  // row: ask for the next row on its own.
  if (!body.has_more && page == admin_webhooks_local::kMaxPageSize && rows->size() == page) {
    // Keyed by the last row's id, this extra read asks for one row; any row returned means another
    // page exists.
    auto next = co_await state->webhooks->list(actor.organization_id, rows->back().id, 1);
    if (!next) {
      co_return caller->fail(webhook_admin_error_response(
          app::admin_error_from_repository<app::WebhookAdminError>(next.error())));
    }
    body.has_more = !next->empty();
  }
  if (body.has_more) rows->erase(rows->begin() + page, rows->end());
  // next_cursor is set only when more rows follow, to the id of the last row kept on this page.
  if (body.has_more && !rows->empty()) body.next_cursor = rows->back().id.str();
  body.data.reserve(rows->size());
  for (auto& row : *rows) body.data.push_back(admin_webhooks_local::webhook_dto(std::move(row)));
  co_return admin_access::json_answer(200, body);
}

app::Awaitable<HttpResponse> get_webhook(std::shared_ptr<const AppState> state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = admin_access::path_id<domain::WebhookId>(req, "webhook_id");
  if (!id) co_return caller->fail(std::move(id.error()));
  const auto actor = caller->actor();
  // A repository error is mapped, while an absent row answers resource_not_found, the same as the
  // NotFound kind.
  auto found = co_await state->webhooks->find(actor.organization_id, std::move(*id));
  if (!found) {
    co_return caller->fail(webhook_admin_error_response(
        app::admin_error_from_repository<app::WebhookAdminError>(found.error())));
  }
  if (!*found) co_return caller->fail(admin_access::resource_not_found());
  co_return admin_access::json_answer(
      200, admin_webhooks_local::webhook_dto(std::move(**found)));
}

app::Awaitable<HttpResponse> create_webhook(std::shared_ptr<const AppState> state,
                                            HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<CreateWebhookRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  // Before the secret is sealed: PostgreSQL text cannot hold U+0000.
  if (admin_access::holds_nul(body->url)) {
    co_return caller->fail(ApiError::unsupported_character("url"));
  }
  // Only NUL is checked on the URL before the use case; the URL is passed on as given.
  auto events = validate_webhook_events(std::move(body->events));
  if (!events) co_return caller->fail(std::move(events.error()));
  const auto actor = caller->actor();
  const auto deps = admin_webhooks_local::deps_of(*state);
  app::CreateWebhookCommand command{.url = std::move(body->url), .events = std::move(*events)};
  auto made = co_await app::create_webhook(deps, actor, std::move(command));
  if (!made) co_return caller->fail(webhook_admin_error_response(made.error()));
  // 201 with the new webhook and its full secret.
  co_return admin_webhooks_local::created_answer(201, std::move(*made));
}

app::Awaitable<HttpResponse> update_webhook(std::shared_ptr<const AppState> state,
                                            HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // The body first: a bad body answers 400 even with a malformed id.
  auto body = co_await admin_access::read_json_request<UpdateWebhookRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  // Path id second, then the field checks, then the use case.
  auto id = admin_access::path_id<domain::WebhookId>(req, "webhook_id");
  if (!id) co_return caller->fail(std::move(id.error()));
  auto command = validate_update_webhook_request(std::move(body->url), std::move(body->events),
                                                 std::move(body->status));
  if (!command) co_return caller->fail(std::move(command.error()));
  const auto actor = caller->actor();
  const auto deps = admin_webhooks_local::deps_of(*state);
  auto updated = co_await app::update_webhook(deps, actor, std::move(*id), std::move(*command));
  if (!updated) co_return caller->fail(webhook_admin_error_response(updated.error()));
  co_return admin_access::json_answer(
      200, admin_webhooks_local::webhook_dto(std::move(*updated)));
}

app::Awaitable<HttpResponse> rotate_webhook_secret(std::shared_ptr<const AppState> state,
                                                   HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = admin_access::path_id<domain::WebhookId>(req, "webhook_id");
  if (!id) co_return caller->fail(std::move(id.error()));
  const auto actor = caller->actor();
  const auto deps = admin_webhooks_local::deps_of(*state);
  // Rotation answers 200 with the webhook and its new full secret.
  auto rotated = co_await app::rotate_webhook_secret(deps, actor, std::move(*id));
  if (!rotated) co_return caller->fail(webhook_admin_error_response(rotated.error()));
  co_return admin_webhooks_local::created_answer(200, std::move(*rotated));
}

app::Awaitable<HttpResponse> delete_webhook(std::shared_ptr<const AppState> state,
                                            HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = admin_access::path_id<domain::WebhookId>(req, "webhook_id");
  if (!id) co_return caller->fail(std::move(id.error()));
  const auto actor = caller->actor();
  const auto deps = admin_webhooks_local::deps_of(*state);
  auto deleted = co_await app::delete_webhook(deps, actor, std::move(*id));
  if (!deleted) co_return caller->fail(webhook_admin_error_response(deleted.error()));
  // 204 with no body on success.
  co_return HttpResponse::empty(204);
}

// All six routes share one state pointer; rotate is a POST on the webhook's own sub-path.
Router admin_webhooks_router(std::shared_ptr<const AppState> state) {
  Router router;
  router.route("GET", "/v1/admin/webhooks",
               [state](HttpRequest req) { return list_webhooks(state, std::move(req)); });
  router.route("POST", "/v1/admin/webhooks",
               [state](HttpRequest req) { return create_webhook(state, std::move(req)); });
  router.route("GET", "/v1/admin/webhooks/{webhook_id}",
               [state](HttpRequest req) { return get_webhook(state, std::move(req)); });
  router.route("PATCH", "/v1/admin/webhooks/{webhook_id}",
               [state](HttpRequest req) { return update_webhook(state, std::move(req)); });
  router.route("DELETE", "/v1/admin/webhooks/{webhook_id}",
               [state](HttpRequest req) { return delete_webhook(state, std::move(req)); });
  router.route("POST", "/v1/admin/webhooks/{webhook_id}/rotate",
               [state](HttpRequest req) { return rotate_webhook_secret(state, std::move(req)); });
  return router;
}

}  // namespace kestro::api
