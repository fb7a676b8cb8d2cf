/*
 * Converts between RFC 3339 text that carries an offset and OffsetTime, a UTC instant plus that
 * offset. Reading runs the strict parser from timestamp.cpp over the whole text first, then takes
 * the offset from the last six characters. Writing shifts the instant into local time, lets the
 * UTC writer render it, and swaps its trailing "Z" for the offset. The codec wraps both directions
 * and reports failures through the read context or the writer.
 */
#include "api/json/offset_time.hpp"

#include "api/json/timestamp.hpp"

namespace kestro::api::json {

namespace offset_time_local {
namespace {

// Called only after parse_rfc3339 has accepted the text, so a text not ending in "Z" is known to
// end in "±HH:MM" digits. For example, "-05:30" gives -(5*3600 + 30*60) = -19800.
std::optional<std::int32_t> read_offset(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char last = text.back();
  if (last == 'Z' || last == 'z') return 0;
  if (text.size() < 6) return std::nullopt;
  const std::string_view tail = text.substr(text.size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return std::nullopt;
  const auto digit = [](char c) { return c - '0'; };
  const int hours = digit(tail[1]) * 10 + digit(tail[2]);
  const int minutes = digit(tail[4]) * 10 + digit(tail[5]);
  const int magnitude = hours * 3600 + minutes * 60;
  return tail[0] == '-' ? -magnitude : magnitude;
}

}  // namespace
}  // namespace offset_time_local

std::optional<OffsetTime> parse_offset_time(std::string_view text) {
  // The strict reader checks the whole text, the offset included; only then is the offset's
  // own value taken from its fixed place at the end.
  const auto instant = parse_rfc3339(text);
  if (!instant) return std::nullopt;
  const auto offset = offset_time_local::read_offset(text);
  if (!offset) return std::nullopt;
  const auto at = from_utc_instant<domain::Timestamp::duration>(*instant);
  if (!at) return std::nullopt;
  return OffsetTime{*at, *offset};
}

bool append_offset_time(std::string& out, const OffsetTime& t) {
  // Shifting first makes the UTC writer print the local fields. For example, 12:00Z with offset
  // +7200 becomes "14:00:00Z", and the "Z" is then replaced by "+02:00".
  const auto local = t.at + std::chrono::seconds(t.offset_seconds);
  std::string text;
  if (!append_rfc3339(text, to_utc_instant(local))) return false;
  if (t.offset_seconds != 0) {
    text.pop_back();  // the "Z" of the UTC writer
    const std::int32_t magnitude = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    const int hours = magnitude / 3600;
    const int minutes = magnitude / 60 % 60;
    text.push_back(t.offset_seconds < 0 ? '-' : '+');
    text.push_back(static_cast<char>('0' + hours / 10));
    text.push_back(static_cast<char>('0' + hours % 10));
    text.push_back(':');
    text.push_back(static_cast<char>('0' + minutes / 10));
    text.push_back(static_cast<char>('0' + minutes % 10));
  }
  out += text;
  return true;
}

bool Codec<OffsetTime>::read(ReadContext& ctx, ValueRef v, OffsetTime& out) {
  if (v.kind() != Kind::String) return ctx.fail("invalid type: expected an RFC 3339 timestamp");
  auto parsed = parse_offset_time(v.as_string());
  if (!parsed) return ctx.fail("invalid RFC 3339 timestamp");
  out = *parsed;
  return true;
}

void Codec<OffsetTime>::write(Writer& w, const OffsetTime& v) {
  w.out().push_back('"');
  // The closing quote is still appended when writing fails, and the failure is recorded on the
  // writer.
  if (!append_offset_time(w.out(), v)) {
    w.fail("timestamp year outside 0..=9999 cannot be written as RFC 3339");
  }
  w.out().push_back('"');
}

}  // namespace kestro::api::json
