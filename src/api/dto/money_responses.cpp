/*
 * Writes a report bound as quoted RFC 3339 text that keeps the caller's offset, and turns the cost
 * aggregation's map into report rows, one per group in the map's order.
 */
#include "api/dto/money_responses.hpp"

#include <chrono>
#include <cstdio>

namespace kestro::api::json {

void Codec<ReportBound>::write(Writer& w, const ReportBound& v) {
  // The wall time at the offset is written as UTC text, then its "Z" becomes the offset.
  const auto local = v.at + std::chrono::seconds(v.offset_seconds);
  w.out().push_back('"');
  // If the shifted year cannot be formatted, the writer is failed instead, and the closing quote
  // below is still appended.
  if (!append_rfc3339(w.out(), to_utc_instant(local))) {
    w.fail("timestamp year outside 0..=9999 cannot be written as RFC 3339");
  } else if (v.offset_seconds != 0) {
    w.out().pop_back();  // the "Z"
    // The sign is taken apart from the magnitude in whole minutes: an offset of -10800 seconds
    // gives 180 minutes, written as "-03:00".
    const std::int32_t minutes = (v.offset_seconds < 0 ? -v.offset_seconds : v.offset_seconds) / 60;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d:%02d", v.offset_seconds < 0 ? '-' : '+',
                  static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
    w.out() += text;
  }
  w.out().push_back('"');
}

}  // namespace kestro::api::json

namespace kestro::api {

CostRowDto cost_report_row(ReportGrouping group_by, const std::optional<std::string>& group,
                           const CostGroupTotals& totals) {
  return {group_by, group, totals.request_count, domain::UsdAmount::from_micros(totals.cost_micros),
          totals.estimated};
}

std::vector<CostRowDto> cost_report_rows(ReportGrouping group_by, const CostGroups& groups) {
  std::vector<CostRowDto> rows;
  rows.reserve(groups.size());
  for (const auto& [group, totals] : groups)
    rows.push_back(cost_report_row(group_by, group, totals));
  return rows;
}

}  // namespace kestro::api
