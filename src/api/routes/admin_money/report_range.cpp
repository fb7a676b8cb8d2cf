/*
 * Turns the optional `from`, `to` and `group_by` query texts of the usage and cost reports into a
 * checked range and grouping, or into the field error to answer with. A bound is read by first
 * parsing RFC 3339 text into a UTC instant, then narrowing it to the domain timestamp, then
 * recovering the offset the text was written with, so the answer can echo each bound as it was
 * given. `parse_report_range` reads `to` before `from` because a missing `from` is derived from
 * `to`. `usage_grouping` maps the checked grouping onto the repository's own enum.
 */
#include "api/routes/admin_money/report_range.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "api/json/timestamp.hpp"

namespace kestro::api {
namespace report_range_local {
namespace {

// Thirty days in seconds, 30 × 86,400 = 2,592,000: how far before `to` a missing `from` falls.
constexpr std::int64_t kDefaultSpanSeconds = 30 * 86'400;
// 0000-01-01T00:00:00Z: a default `from` before it could not be written back.
constexpr std::int64_t kFirstWritableSecond = -62'167'219'200;

ApiError invalid_date(std::string_view param) {
  return ApiError::invalid_field(param, "Fecha inválida (esperado RFC3339).");
}

// Narrows a parsed instant to the domain timestamp's duration, giving nullopt when the instant
// cannot be held in that type.
std::optional<domain::Timestamp> to_timestamp(json::UtcInstant instant) {
  return json::from_utc_instant<domain::Timestamp::duration>(instant);
}

// The text as a bound, or nullopt when it is not RFC 3339 or its instant does not fit.
std::optional<ReportBound> read_bound(std::string_view text) {
  const auto instant = json::parse_rfc3339(text);
  if (!instant) return std::nullopt;
  const auto at = to_timestamp(*instant);
  if (!at) return std::nullopt;
  // The offset is read only after the parse has accepted the text, which keeps the precondition of
  // `rfc3339_offset_seconds` that its input is valid.
  return ReportBound{*at, rfc3339_offset_seconds(text)};
}

}  // namespace
}  // namespace report_range_local

// Assumes the text ends in `Z`, `z` or a six-character `±HH:MM`. For example, a text ending in
// "-05:30" gives hours 5 and minutes 30, so (5 × 60 + 30) × 60 = 19,800 seconds, returned as
// -19,800.
std::int32_t rfc3339_offset_seconds(std::string_view text) {
  if (text.empty() || text.back() == 'Z' || text.back() == 'z') return 0;
  // "+HH:MM" or "-HH:MM" closes every other valid text.
  const std::string_view tail = text.substr(text.size() - 6);
  const int hours = (tail[1] - '0') * 10 + (tail[2] - '0');
  const int minutes = (tail[4] - '0') * 10 + (tail[5] - '0');
  const std::int32_t seconds = (hours * 60 + minutes) * 60;
  return tail[0] == '-' ? -seconds : seconds;
}

std::expected<ReportRange, ApiError> parse_report_range(const std::optional<std::string>& from,
                                                        const std::optional<std::string>& to,
                                                        domain::Timestamp now) {
  // With no `to`, the end is the caller's `now` at offset zero, so it is written back in UTC.
  ReportBound end{now, 0};
  if (to) {
    auto bound = report_range_local::read_bound(*to);
    if (!bound) return std::unexpected(report_range_local::invalid_date("to"));
    end = *bound;
  }
  ReportBound start;
  if (from) {
    auto bound = report_range_local::read_bound(*from);
    if (!bound) return std::unexpected(report_range_local::invalid_date("from"));
    start = *bound;
  } else {
    // Computed on whole seconds so a `to` near the limits of time cannot wrap.
    json::UtcInstant instant = json::to_utc_instant(end.at);
    instant.seconds -= report_range_local::kDefaultSpanSeconds;
    const auto at = report_range_local::to_timestamp(instant);
    // The derived `from` is refused, as a bad `from`, either when it does not fit the timestamp
    // type or when it falls before the earliest second that can be written back.
    if (!at || instant.seconds < report_range_local::kFirstWritableSecond) {
      return std::unexpected(report_range_local::invalid_date("from"));
    }
    // A derived `from` takes the offset of `end`, so both bounds are written in the same zone.
    start = ReportBound{*at, end.offset_seconds};
  }
  // Equal bounds are accepted; only a start strictly after the end is refused.
  if (start.at > end.at) {
    return std::unexpected(ApiError::invalid_field("from", "El rango `from`/`to` es inválido."));
  }
  return ReportRange{start, end};
}

std::expected<ReportGrouping, ApiError> parse_report_group_by(
    const std::optional<std::string>& group_by) {
  // An absent `group_by` gives a single total row.
  if (!group_by) return ReportGrouping::Total;
  const auto grouping = ReportGrouping::parse(*group_by);
  if (!grouping) {
    return std::unexpected(ApiError::invalid_field(
        "group_by", "Agrupación inválida. Valores: total, api_key, provider, model, day."));
  }
  return *grouping;
}

// Maps each of the five report groupings to the repository grouping of the same name; a new
// grouping needs its own case, since falling past the switch reaches `std::unreachable`.
app::UsageGrouping usage_grouping(ReportGrouping grouping) {
  switch (grouping) {
    case ReportGrouping::Total: return app::UsageGrouping::Total;
    case ReportGrouping::ApiKey: return app::UsageGrouping::ApiKey;
    case ReportGrouping::Provider: return app::UsageGrouping::Provider;
    case ReportGrouping::Model: return app::UsageGrouping::Model;
    case ReportGrouping::Day: return app::UsageGrouping::Day;
  }
  std::unreachable();
}

}  // namespace kestro::api
