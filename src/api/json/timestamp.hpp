#pragma once

// RFC 3339 text for request and response bodies. Reading takes any offset and yields UTC;
// writing is always UTC with "Z" and a fraction only when it is not zero, trailing zeros cut
// ("2026-05-22T08:30:00Z", "2026-05-22T08:30:00.12Z").

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::api::json {

// A point in time split as whole seconds since the epoch and the nanoseconds past them.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t" and "z" are accepted as RFC 3339
// allows. Fraction digits beyond nanoseconds are dropped; second 60 (a leap second) is read as
// the first second of the next minute. nullopt for anything else, impossible dates included.
std::optional<UtcInstant> parse_rfc3339(std::string_view text);

// Appends the UTC text. False (and nothing appended) when the year lies outside 0..9999.
bool append_rfc3339(std::string& out, UtcInstant instant);

template <typename Duration>
UtcInstant to_utc_instant(std::chrono::sys_time<Duration> t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto rest = duration_cast<nanoseconds>(t - secs);
  return {secs.time_since_epoch().count(), static_cast<std::uint32_t>(rest.count())};
}

// The instant as sys_time<Duration> (truncated to its precision), or nullopt when it does not
// fit Duration's range.
template <typename Duration>
std::optional<std::chrono::sys_time<Duration>> from_utc_instant(UtcInstant in) {
  using namespace std::chrono;
  using Rep = typename Duration::rep;
  using SecondsInD = std::ratio_divide<std::ratio<1>, typename Duration::period>;
  static_assert(SecondsInD::den == 1, "durations coarser than a second are not timestamps");
  constexpr auto kPerSecond = static_cast<std::int64_t>(SecondsInD::num);
  constexpr Rep kMax = std::numeric_limits<Rep>::max() / kPerSecond - 1;
  if (in.seconds > kMax || in.seconds < -kMax) return std::nullopt;
  const Duration whole = duration_cast<Duration>(seconds(in.seconds));
  const Duration part = duration_cast<Duration>(nanoseconds(in.nanos));
  return sys_time<Duration>(whole + part);
}

}  // namespace kestro::api::json
