#pragma once

// The webhook administration routes under /v1/admin/webhooks. The console session policy admits
// only sessions holding `manage_webhooks` before any handler runs. A signing secret leaves only
// in the create and rotate answers.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "api/http_errors.hpp"
#include "application/usecases/admin/webhook_admin_error.hpp"
#include "application/usecases/admin/webhooks.hpp"
#include "domain/ids.hpp"

namespace kestro::api {

// GET and POST /v1/admin/webhooks; GET, PATCH and DELETE /v1/admin/webhooks/{webhook_id};
// POST /v1/admin/webhooks/{webhook_id}/rotate.
Router admin_webhooks_router(std::shared_ptr<const AppState> state);

app::Awaitable<HttpResponse> list_webhooks(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> create_webhook(std::shared_ptr<const AppState> state,
                                            HttpRequest req);
app::Awaitable<HttpResponse> get_webhook(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> update_webhook(std::shared_ptr<const AppState> state,
                                            HttpRequest req);
app::Awaitable<HttpResponse> delete_webhook(std::shared_ptr<const AppState> state,
                                            HttpRequest req);
app::Awaitable<HttpResponse> rotate_webhook_secret(std::shared_ptr<const AppState> state,
                                                   HttpRequest req);

// The use case's error as an answer; a backend error is logged here and never shown.
ApiError webhook_admin_error_response(const app::WebhookAdminError& error);

// 1 to 50 entries, kept as given; none holding U+0000.
std::expected<std::vector<std::string>, ApiError> validate_webhook_events(
    std::vector<std::string> events);
// A URL holding U+0000, then events, then status; the rest of the URL is the use case's to
// check.
std::expected<app::UpdateWebhookCommand, ApiError> validate_update_webhook_request(
    std::optional<std::string> url, std::optional<std::vector<std::string>> events,
    std::optional<std::string> status);

}  // namespace kestro::api
