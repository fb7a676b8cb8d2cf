/*
 * Computes authenticator-style codes. totp_step_of turns an instant into a 30-second step, and
 * totp_code_at_step HMACs that step with the secret and truncates the result to six digits.
 * secret_from_uri reads the base32 secret out of a provisioning URI, ready to use as the key.
 */
#include "support/totp_codes.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>

namespace kestro::testing_support {

std::string totp_code_at_step(const std::vector<std::uint8_t>& secret, std::uint64_t step) {
  std::array<unsigned char, 8> counter{};
  // Writes the step as an 8-byte big-endian counter; for example, step 1 becomes 00 00 00 00 00 00
  // 00 01.
  for (int i = 7; i >= 0; --i) {
    counter[static_cast<std::size_t>(i)] = static_cast<unsigned char>(step & 0xFF);
    step >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter.data(), counter.size(),
       mac.data(), &mac_len);
  // The low four bits of the last MAC byte pick where four bytes are read. Clearing the top bit
  // keeps the value within 31 bits. Taking it modulo 1,000,000 with zero padding gives six digits,
  // so 1234 prints as 001234.
  const unsigned offset = mac[mac_len - 1] & 0x0F;
  const std::uint32_t binary = ((mac[offset] & 0x7FU) << 24) | (mac[offset + 1] << 16) |
                               (mac[offset + 2] << 8) | mac[offset + 3];
  char out[8];
  std::snprintf(out, sizeof out, "%06u", binary % 1'000'000U);
  return out;
}

std::uint64_t totp_step_of(std::chrono::system_clock::time_point at) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch());
  // Integer division floors, so seconds 0 to 29 fall in step 0 and second 30 starts step 1.
  return static_cast<std::uint64_t>(secs.count()) / 30;
}

std::vector<std::uint8_t> secret_from_uri(std::string_view uri) {
  const auto start = uri.find("secret=");
  if (start == std::string_view::npos) return {};
  std::string_view text = uri.substr(start + 7);
  text = text.substr(0, text.find('&'));
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= '2' && c <= '7') v = c - '2' + 26;
    // Lower case, '=' padding or any other character makes the result empty rather than partly
    // decoded.
    if (v < 0) return {};
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    // Each character adds five bits, and a byte is emitted once eight are buffered. Eight
    // characters give 40 bits, exactly five bytes; fewer than eight bits left at the end are
    // dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace kestro::testing_support
