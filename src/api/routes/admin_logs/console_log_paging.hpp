#pragma once

// The paging every console log list shares (request logs, audit logs, security events): query
// members limit (default 50), cursor, from and to; checks in the order cursor, from, to, the
// list's own filters, then the range; the answer {"data", "next_cursor", "has_more"}.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_errors.hpp"
#include "api/json/timestamp.hpp"
#include "domain/time.hpp"

namespace kestro::api {

inline constexpr std::uint32_t kDefaultLogPage = 50;

template <typename Id>
struct ConsoleLogWindow {
  std::optional<Id> cursor;
  std::optional<domain::Timestamp> from;
  std::optional<domain::Timestamp> to;
  std::uint32_t limit = kDefaultLogPage;  // as asked; the repository clamps it to 1..200
};

// An RFC 3339 query bound, or the date message with `param`.
std::expected<std::optional<domain::Timestamp>, ApiError> read_log_bound(
    const std::optional<std::string>& text, std::string_view param);

// from later than to (both given) answers "El rango `from`/`to` es inválido." on `from`.
std::optional<ApiError> check_log_range(const std::optional<domain::Timestamp>& from,
                                        const std::optional<domain::Timestamp>& to);

// Checks a log query: the cursor must be an `Id`, then from, then to, then `filters` (the list's
// own checks, which may be empty), then the range. The first failure answers.
template <typename Id>
std::expected<ConsoleLogWindow<Id>, ApiError> check_console_log_query(
    const std::optional<std::string>& cursor, const std::optional<std::string>& from,
    const std::optional<std::string>& to, std::optional<std::uint32_t> limit,
    const std::function<std::optional<ApiError>()>& filters = {}) {
  ConsoleLogWindow<Id> window;
  if (cursor) {
    auto id = Id::parse(*cursor);
    if (!id) return std::unexpected(ApiError::invalid_field("cursor", "Cursor inválido."));
    window.cursor = std::move(*id);
  }
  auto start = read_log_bound(from, "from");
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = read_log_bound(to, "to");
  if (!end) return std::unexpected(std::move(end.error()));
  if (filters) {
    if (auto refused = filters()) return std::unexpected(std::move(*refused));
  }
  if (auto refused = check_log_range(*start, *end)) return std::unexpected(std::move(*refused));
  window.from = *start;
  window.to = *end;
  window.limit = limit.value_or(kDefaultLogPage);
  return window;
}

}  // namespace kestro::api
