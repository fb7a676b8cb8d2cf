/*
 * Reads the optional RFC 3339 `from`/`to` query bounds and checks that they form an ordered range;
 * `check_console_log_query` calls both, bounds first and range last.
 */
#include "api/routes/admin_logs/console_log_paging.hpp"

namespace kestro::api {

std::expected<std::optional<domain::Timestamp>, ApiError> read_log_bound(
    const std::optional<std::string>& text, std::string_view param) {
  // An absent bound means no bound, not an error. Text that parses as RFC 3339 but does not
  // convert to a `Timestamp` gets the same 400 as text that does not parse.
  if (!text) return std::nullopt;
  const auto instant = json::parse_rfc3339(*text);
  std::optional<domain::Timestamp> at;
  if (instant) at = json::from_utc_instant<domain::Timestamp::duration>(*instant);
  if (!at) return std::unexpected(ApiError::invalid_field(param, "Fecha inválida (esperado RFC3339)."));
  return at;
}

std::optional<ApiError> check_log_range(const std::optional<domain::Timestamp>& from,
                                        const std::optional<domain::Timestamp>& to) {
  // Equal bounds pass, so `from == to` is a valid one-instant range. A single given bound is never
  // refused here.
  if (from && to && *from > *to) {
    return ApiError::invalid_field("from", "El rango `from`/`to` es inválido.");
  }
  return std::nullopt;
}

}  // namespace kestro::api
