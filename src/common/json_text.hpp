#pragma once

// The primitives of JSON output shared by the log pipeline and the API's writer: strings escaped
// the same way everywhere, and numbers in their shortest round-trip form ("0.5", never "5E-1").

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::common {

// Appends `text` as a JSON string, quotes included. Control characters become \uXXXX (or the
// short escapes), '"' and '\\' are escaped; other bytes, UTF-8 included, pass unchanged.
void append_json_string(std::string& out, std::string_view text);

void append_json_int(std::string& out, std::int64_t value);
void append_json_uint(std::string& out, std::uint64_t value);
// Shortest text that reads back to the same double; non-finite values become null.
void append_json_double(std::string& out, double value);
// The same for a 32-bit float: the shortest text of the float itself, not of its double widening.
void append_json_float(std::string& out, float value);

}  // namespace kestro::common
