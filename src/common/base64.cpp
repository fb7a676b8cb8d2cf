/*
 * Encodes and decodes base64 in three variants that differ in the last two alphabet symbols and in
 * padding. Encoding packs each three bytes into a 24-bit number and emits four 6-bit symbols, with
 * a shorter last group plus "=" where the variant pads. Decoding shifts six bits per symbol into
 * an accumulator and emits a byte whenever eight are ready. It then checks the length, the exact
 * padding count, and that the leftover bits are zero. Each decode table is built once per process.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdio>

namespace kestro::common {
namespace base64_local {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both URL-safe variants share one alphabet; only padded() tells them apart.
std::string_view alphabet_of(Base64Variant v) {
  return v == Base64Variant::StandardPadded ? kStandard : kUrlSafe;
}

bool padded(Base64Variant v) { return v != Base64Variant::UrlSafeUnpadded; }

// 0..63, or -1 for a character outside the alphabet.
std::array<std::int8_t, 256> decode_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table;
  // Every byte not in the alphabet, "=" and white space included, stays -1 and is rejected by the
  // decoder.
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

std::string describe_symbol(const char* what, unsigned char c, std::size_t offset) {
  char buf[80];
  // Printable ASCII is quoted as itself; any other byte is shown in hex, so control bytes never
  // reach the message raw.
  if (c >= 0x21 && c <= 0x7E) {
    std::snprintf(buf, sizeof buf, "%s '%c' at offset %zu", what, c, offset);
  } else {
    std::snprintf(buf, sizeof buf, "%s 0x%02x at offset %zu", what, c, offset);
  }
  return buf;
}

}  // namespace
}  // namespace base64_local

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant) {
  const std::string_view alphabet = base64_local::alphabet_of(variant);
  std::string out;
  // Four symbols per started group of three bytes: exact for the padded variants, an upper bound
  // for the unpadded one.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte 0x4D gives n = 0x4D0000, so the symbols are 19 and 16, "TQ", then "=="
    // when padded.
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
    if (base64_local::padded(variant)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text,
                                                                   Base64Variant variant) {
  static const auto kStandardTable = base64_local::decode_table(base64_local::kStandard);
  static const auto kUrlSafeTable = base64_local::decode_table(base64_local::kUrlSafe);
  const auto& table =
      variant == Base64Variant::StandardPadded ? kStandardTable : kUrlSafeTable;

  // The data part: everything before the padding the variant allows.
  std::size_t data_len = text.size();
  // Padded text must be a multiple of four long, and at most two trailing "=" are taken off as
  // padding.
  if (base64_local::padded(variant)) {
    if (text.size() % 4 != 0) return std::unexpected(std::string("invalid length"));
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  } else if (text.size() % 4 == 1) {
    // A length of 4k+1 cannot hold whole bytes, so it is refused before any symbol is read.
    return std::unexpected(std::string("invalid length"));
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::int8_t v = table[c];
    if (v < 0) {
      // An "=" inside the data, as in "QQ=A", is reported as a padding fault rather than a bad
      // symbol.
      if (c == '=' && base64_local::padded(variant))
        return std::unexpected(std::string("invalid padding"));
      return std::unexpected(base64_local::describe_symbol("invalid symbol", c, i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // After two symbols 12 bits are held: one byte is emitted, and the mask keeps only the 4
    // unread bits.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1U << bits) - 1;
    }
  }
  // A lone character in the last group cannot carry a byte.
  if (data_len % 4 == 1) return std::unexpected(std::string("invalid length"));
  // The padding count must be exactly what completes the last group: "QQ" needs "==" and "QUI"
  // needs "=".
  if (base64_local::padded(variant) &&
      (text.size() - data_len) != (data_len % 4 == 0 ? 0 : 4 - data_len % 4)) {
    return std::unexpected(std::string("invalid padding"));
  }
  // Non-zero leftover bits make "QR==" fail where "QQ==" decodes, so each byte string has one
  // accepted text; the fault is reported at the last data symbol.
  if (acc != 0) {
    return std::unexpected(base64_local::describe_symbol(
        "invalid last symbol", static_cast<unsigned char>(text[data_len - 1]), data_len - 1));
  }
  return out;
}

}  // namespace kestro::common
