#pragma once

// Eight bytes of text tested at once in one 64-bit word, for the scanners that run over large
// texts (UTF-8 checks, JSON escaping): most of their input needs nothing done.

#include <cstdint>
#include <cstring>

namespace kestro::common::byte_blocks {

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load(const void* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Nonzero when some byte of `word` is below `n`, which must not exceed 0x80.
constexpr std::uint64_t any_below(std::uint64_t word, std::uint8_t n) {
  return (word - kEveryByte * n) & ~word & kHighBits;
}

// Nonzero when some byte of `word` equals `b`.
constexpr std::uint64_t any_equal(std::uint64_t word, std::uint8_t b) {
  return any_below(word ^ (kEveryByte * b), 1);
}

// Nonzero when some byte of `word` is outside ASCII.
constexpr std::uint64_t any_high(std::uint64_t word) { return word & kHighBits; }

}  // namespace kestro::common::byte_blocks
