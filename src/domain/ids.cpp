#include "domain/ids.hpp"

#include <ostream>

#include "domain/uuid_v7.hpp"

namespace kestro::domain {
namespace ids_local {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

constexpr bool is_body_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

}  // namespace
}  // namespace ids_local

std::string encode_id_body(const std::array<std::uint8_t, 16>& bytes) {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  for (int i = 0; i < 8; ++i) {
    hi = (hi << 8) | bytes[i];
    lo = (lo << 8) | bytes[8 + i];
  }
  std::string out(kIdBodyLength, '\0');
  // Character i holds bits [5i, 5i+5) counted from the most significant bit; the 26th holds the
  // last 3 bits shifted left by two.
  for (std::size_t i = 0; i < 25; ++i) {
    const unsigned bit = static_cast<unsigned>(5 * i);
    std::uint64_t v = 0;
    if (bit + 5 <= 64) {
      v = hi >> (59 - bit);
    } else if (bit >= 64) {
      v = lo >> (59 - (bit - 64));
    } else {
      // Straddles the two halves: the low bits of hi, then the top bits of lo.
      const unsigned from_lo = bit + 5 - 64;
      v = (hi << from_lo) | (lo >> (64 - from_lo));
    }
    out[i] = ids_local::kAlphabet[v & 0x1F];
  }
  out[25] = ids_local::kAlphabet[(lo & 0x7) << 2];
  return out;
}

std::expected<void, IdFormatError> check_id_format(std::string_view text,
                                                   std::string_view prefix) {
  if (text.size() <= prefix.size() || !text.starts_with(prefix) || text[prefix.size()] != '_') {
    return std::unexpected(IdFormatError::WrongPrefix);
  }
  if (text.size() != prefix.size() + 1 + kIdBodyLength) {
    return std::unexpected(IdFormatError::WrongLength);
  }
  // Any byte of a multi-byte UTF-8 character is outside the alphabet, so checking bytes refuses
  // exactly the characters a character-wise check would.
  for (char c : text.substr(prefix.size() + 1)) {
    if (!ids_local::is_body_char(c)) return std::unexpected(IdFormatError::InvalidCharacter);
  }
  return {};
}

std::array<std::uint8_t, 16> next_uuid_v7() {
  static UuidV7Generator generator(system_clock_millis, os_random_u64);
  return generator.next();
}

namespace detail {
std::ostream& write_id(std::ostream& out, std::string_view text) { return out << text; }
}  // namespace detail

}  // namespace kestro::domain
