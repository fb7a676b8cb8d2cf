#pragma once

// Server-sent event framing: "event: <name>" LF, "data: <payload>" LF, then an empty line. A
// compact JSON payload never holds a raw line break, so every event has exactly one data line.
// No ids, retries, comments or keep-alives are ever sent.

#include <string>
#include <string_view>

namespace kestro::api::json {

inline std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

// The terminal marker of a stream: a data-only event, not JSON.
inline std::string sse_done_event() { return "data: [DONE]\n\n"; }

}  // namespace kestro::api::json
