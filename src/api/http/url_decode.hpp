#pragma once

#include <string>
#include <string_view>

namespace kestro::api {

// Replaces each "%XX" (two hexadecimal digits) with its byte; a '%' not followed by two
// hexadecimal digits stays as it is. With `plus_as_space`, '+' becomes a space (form encoding).
std::string percent_decode(std::string_view text, bool plus_as_space);

}  // namespace kestro::api
