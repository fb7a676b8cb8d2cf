/*
 * Writes an OrdinalTime as a JSON array of nine integers by splitting the instant into its UTC
 * calendar day and the time elapsed since that day's midnight.
 */
#include "api/json/ordinal_time.hpp"

#include <cstdint>

#include "common/json_text.hpp"

namespace kestro::api::json {

void Codec<OrdinalTime>::write(Writer& w, const OrdinalTime& v) {
  using namespace std::chrono;
  const sys_days day = floor<days>(v.at);
  const year_month_day date{day};
  // Counts the days since 1 January of the same year, plus one. For example, 2026-05-22 is 141
  // days after 2026-01-01, which gives 142.
  const auto day_of_year = (day - sys_days(date.year() / January / 1)).count() + 1;
  const auto since_midnight = v.at - day;
  const auto secs = duration_cast<seconds>(since_midnight).count();
  // The nanosecond field is the part below one second, e.g. 500000000 for a time ending in .5. The
  // trailing three zeros are the offset, since at is UTC.
  const std::int64_t fields[] = {static_cast<int>(date.year()),
                                 day_of_year,
                                 secs / 3600,
                                 secs / 60 % 60,
                                 secs % 60,
                                 (since_midnight % seconds(1)).count(),
                                 0,
                                 0,
                                 0};
  std::string& out = w.out();
  out.push_back('[');
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (i != 0) out.push_back(',');
    common::append_json_int(out, fields[i]);
  }
  out.push_back(']');
}

}  // namespace kestro::api::json
