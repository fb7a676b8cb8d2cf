#pragma once

#include <string>
#include <string_view>

namespace kestro::common {

// A text as a debug literal for messages: in double quotes, with quotes, backslashes and control
// characters escaped ("a\"b\n", "\u{1b}"), so blanks and stray bytes show.
std::string quoted_debug(std::string_view text);

}  // namespace kestro::common
