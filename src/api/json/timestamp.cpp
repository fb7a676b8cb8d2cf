/*
 * Parses and writes RFC 3339 date-time text as UtcInstant, which holds whole seconds since the
 * Unix epoch plus nanoseconds. Parsing checks the date and time at fixed positions, then reads an
 * optional fraction and a required "Z" or "±HH:MM" offset, which is subtracted to reach UTC. It
 * rejects trailing text and any instant outside the years 0000 to 9999. Writing splits the seconds
 * into days and time of day, refuses years outside that same range, and always ends in "Z", so
 * every instant the parser accepts can be written back.
 */
#include "api/json/timestamp.hpp"

#include <chrono>

namespace kestro::api::json {

namespace timestamp_local {
namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstSecond = -62'167'219'200;
constexpr std::int64_t kLastSecond = 253'402'300'799;

// Reads exactly count decimal digits starting at position at. It fails if the text is too short or
// any character is not a digit, and out is left untouched on failure.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Writes value zero-padded to exactly width digits and keeps only the lowest width digits. Every
// caller passes a value that fits, such as a year from 0 to 9999 in four digits.
void append_digits(std::string& out, std::int64_t value, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace
}  // namespace timestamp_local

std::optional<UtcInstant> parse_rfc3339(std::string_view t) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  if (!timestamp_local::digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' ||
      !timestamp_local::digits(t, 5, 2, month) || t[7] != '-' ||
      !timestamp_local::digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
      !timestamp_local::digits(t, 11, 2, hour) || t[13] != ':' ||
      !timestamp_local::digits(t, 14, 2, minute) || t[16] != ':' ||
      !timestamp_local::digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  // A second of 60 is let through for a leap second. date.ok() below rejects days that do not
  // exist, such as February 30.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;

  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    const std::size_t first = at;
    std::uint32_t scale = 100'000'000;
    // Each digit is worth one tenth of the previous one, so ".5" gives 500000000. Digits past the
    // ninth meet a scale of 0 and add nothing.
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      nanos += static_cast<std::uint32_t>(t[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }

  int offset_seconds = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int oh, om;
    if (!timestamp_local::digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
        !timestamp_local::digits(t, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_seconds = (oh * 3600 + om * 60) * (t[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;

  const std::int64_t days = sys_days(date).time_since_epoch().count();
  // Subtracting the offset turns local time into UTC. For example, 10:00+02:00 becomes 08:00 of
  // the same day.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // An offset can carry the instant out of the years that can be written back.
  if (secs < timestamp_local::kFirstSecond || secs > timestamp_local::kLastSecond)
    return std::nullopt;
  return UtcInstant{secs, nanos};
}

bool append_rfc3339(std::string& out, UtcInstant in) {
  using namespace std::chrono;
  std::int64_t days = in.seconds / 86400;
  std::int64_t rem = in.seconds % 86400;
  // Integer division truncates toward zero, so a negative remainder is moved down to the floor.
  // For example, -1 second gives days -1 and rem 86399, which is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Beyond ±2^31 days year_month_day cannot hold it, and such a year is out of range anyway.
  if (days > 4'000'000 || days < -4'000'000) return false;
  const year_month_day date{sys_days(std::chrono::days(days))};
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return false;
  timestamp_local::append_digits(out, year, 4);
  out.push_back('-');
  timestamp_local::append_digits(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  timestamp_local::append_digits(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  timestamp_local::append_digits(out, rem / 3600, 2);
  out.push_back(':');
  timestamp_local::append_digits(out, rem / 60 % 60, 2);
  out.push_back(':');
  timestamp_local::append_digits(out, rem % 60, 2);
  if (in.nanos != 0) {
    std::uint32_t n = in.nanos;
    int width = 9;
    // Trailing zeros are dropped from the fraction, so 500000000 is written as ".5" and 120000 as
    // ".00012". The loop ends because nanos is nonzero here.
    while (n % 10 == 0) {
      n /= 10;
      --width;
    }
    out.push_back('.');
    timestamp_local::append_digits(out, n, width);
  }
  out.push_back('Z');
  return true;
}

}  // namespace kestro::api::json
