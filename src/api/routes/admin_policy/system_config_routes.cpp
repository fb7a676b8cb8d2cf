/*
 * Reads and updates the system configuration. Unlike the other admin routes here, the repository
 * calls take no organization id. The update route turns the request DTO into a SystemConfigPatch:
 * it first refuses U+0000 in the text members, then range-checks retention days so they fit a
 * positive signed 32-bit column. Absent members stay absent in the patch. The GET route and the
 * PATCH route share one DTO mapping, and backend failures are logged with the route's name and
 * answered as a generic internal error.
 */
#include "api/routes/admin_policy/system_config_routes.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_policy/policy_common.hpp"
#include "logging/log.hpp"

namespace kestro::api {

namespace system_config_routes_local {
namespace {

// The upper bound is the largest signed 32-bit value.
constexpr std::string_view kMsgRetentionRange = "El valor debe estar entre 1 y 2147483647.";

// The column is a positive 32-bit signed integer.
std::expected<std::optional<std::int32_t>, ApiError> retention(
    std::string_view field, const std::optional<std::uint32_t>& days) {
  // An absent value stays absent. 0 or anything above the int32 maximum answers 400 naming the
  // field; for example 2147483648 is refused, while 2147483647 is accepted and cast unchanged.
  if (!days) return std::nullopt;
  if (*days == 0 || *days > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(ApiError::invalid_field(field, kMsgRetentionRange));
  }
  return static_cast<std::int32_t>(*days);
}

// An absent text counts as holding no NUL.
bool holds_nul(const std::optional<std::string>& text) {
  return text && admin_access::holds_nul(*text);
}

}  // namespace
}  // namespace system_config_routes_local

// The NUL checks run before the retention checks, so a body with both faults gets the
// unreadable-body answer. The three-state otlp_endpoint is checked only when set.
std::expected<app::SystemConfigPatch, ApiError> system_config_patch_from(
    UpdateSystemConfigRequestDto body) {
  // PostgreSQL text cannot hold U+0000.
  if (system_config_routes_local::holds_nul(body.default_locale) ||
      system_config_routes_local::holds_nul(body.default_timezone) ||
      (body.otlp_endpoint.is_set() && admin_access::holds_nul(body.otlp_endpoint.value()))) {
    return std::unexpected(admin_access::invalid_json_body());
  }
  app::SystemConfigPatch patch;
  auto log_days =
      system_config_routes_local::retention("log_retention_days", body.log_retention_days);
  if (!log_days) return std::unexpected(std::move(log_days.error()));
  auto audit_days = system_config_routes_local::retention("audit_log_retention_days",
                                                          body.audit_log_retention_days);
  if (!audit_days) return std::unexpected(std::move(audit_days.error()));
  patch.log_retention_days = *log_days;
  patch.audit_log_retention_days = *audit_days;
  patch.otlp_enabled = body.otlp_enabled;
  // A clear request maps to clear and a set request to set with its value. Any other state leaves
  // the patch member untouched, so the stored endpoint is kept.
  if (body.otlp_endpoint.is_clear()) {
    patch.otlp_endpoint = app::Clearable<std::string>::clear();
  } else if (body.otlp_endpoint.is_set()) {
    patch.otlp_endpoint = app::Clearable<std::string>::set(body.otlp_endpoint.value());
  }
  patch.default_locale = std::move(body.default_locale);
  patch.default_timezone = std::move(body.default_timezone);
  return patch;
}

// Retention days are signed in storage and cast back to unsigned for the response. The cast keeps
// every value in the 1..2147483647 range that retention() accepts.
SystemConfigDto system_config_to_dto(const app::SystemConfig& config) {
  return SystemConfigDto{config.otlp_enabled,
                         config.otlp_endpoint,
                         static_cast<std::uint32_t>(config.log_retention_days),
                         static_cast<std::uint32_t>(config.audit_log_retention_days),
                         config.default_locale,
                         config.default_timezone,
                         config.updated_at};
}

app::Awaitable<HttpResponse> get_system_config(std::shared_ptr<const AppState> state,
                                               HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // No organization id is passed: there is a single configuration for every caller.
  auto config = co_await state->system_config->get();
  if (!config) {
    logging::error(admin_policy::kLogTarget, "get_system_config backend error",
                   {{"reason", config.error().display()}});
    co_return caller->fail(ApiError::internal());
  }
  co_return admin_access::json_answer(200, system_config_to_dto(*config));
}

app::Awaitable<HttpResponse> patch_system_config(std::shared_ptr<const AppState> state,
                                                 HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<UpdateSystemConfigRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  auto patch = system_config_patch_from(std::move(*body));
  if (!patch) co_return caller->fail(std::move(patch.error()));
  // The response is built from the configuration the repository returns after the write.
  auto stored = co_await state->system_config->put(std::move(*patch));
  if (!stored) {
    logging::error(admin_policy::kLogTarget, "patch_system_config backend error",
                   {{"reason", stored.error().display()}});
    co_return caller->fail(ApiError::internal());
  }
  co_return admin_access::json_answer(200, system_config_to_dto(*stored));
}

}  // namespace kestro::api
