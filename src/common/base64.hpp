#pragma once

// Base64 in its standard and URL-safe alphabets, with or without "=" padding. Decoding is
// strict: padding exactly where the variant wants it, no other characters (no white space),
// and the bits left over in the last character must be zero, so each byte string has exactly
// one accepted text.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::common {

enum class Base64Variant : std::uint8_t {
  StandardPadded,   // "+", "/", "=" padding
  UrlSafePadded,    // "-", "_", "=" padding
  UrlSafeUnpadded,  // "-", "_", no "=" at all
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant);

// The bytes, or a one-line description of the first fault ("invalid symbol '=' at offset 4").
// The description never quotes more than the one offending character.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text,
                                                                   Base64Variant variant);

}  // namespace kestro::common
