#pragma once

// The query checks of the usage and cost reports.

#include <expected>
#include <optional>
#include <string_view>

#include "api/dto/money_responses.hpp"
#include "api/http_errors.hpp"
#include "application/ports/usage_record_repo.hpp"
#include "domain/time.hpp"

namespace kestro::api {

struct ReportRange {
  ReportBound from;
  ReportBound to;
};

// `to` is read first (absent: `now`, in UTC), then `from` (absent: `to` minus 30 days at the
// same offset), then from > to is refused; equal bounds pass. A text that is not RFC 3339, or an
// instant the server cannot hold, answers the date message of its member.
[[nodiscard]] std::expected<ReportRange, ApiError> parse_report_range(
    const std::optional<std::string>& from, const std::optional<std::string>& to,
    domain::Timestamp now);

// Exactly one of the five grouping names; absent is `total`.
[[nodiscard]] std::expected<ReportGrouping, ApiError> parse_report_group_by(
    const std::optional<std::string>& group_by);

// The repository's grouping for the report's.
app::UsageGrouping usage_grouping(ReportGrouping grouping);

// The offset a valid RFC 3339 text was written with, in seconds east of UTC.
std::int32_t rfc3339_offset_seconds(std::string_view valid_text);

}  // namespace kestro::api
