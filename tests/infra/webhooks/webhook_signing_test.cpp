// The signature header value, against tags computed independently with
// `printf '<t>.<body>' | openssl dgst -sha256 -hmac '<key>'`.

#include "infra/webhooks/webhook_signing.hpp"

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::infra {
namespace webhook_signing_test {
namespace {

// Copies the bytes through a string_view, so the length comes from the string's size and not from
// a terminator: a secret holding a zero byte or bytes above 0x7f keeps every byte.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(SignWebhookPayload, MatchesIndependentlyComputedTags) {
  const std::string hex_secret =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::string secret;
    std::int64_t timestamp;
    std::string body;
    std::string expected;
  };
  // Each expected value is "t=" with the timestamp in decimal, sign included, then ",v1=" and a
  // 64-digit lowercase hex tag. The rows cover an empty secret and body at time zero, and a body
  // holding 0xff and a zero byte.
  const std::vector<Case> cases = {
      {"a hex secret keys with its text", hex_secret, 1'700'000'000, R"({"a":1})",
       "t=1700000000,v1=2c362ea0cde6ec3b3f3c417d269bfba1f15017c58e6f39c37535a01e2d694de6"},
      {"empty secret and body at time zero", "", 0, "",
       "t=0,v1=b849d5a581847b281957065739df36df2463d1977ea8d6e1e4e6cf33fadc68c3"},
      {"negative time and raw bytes", "k", -5, std::string("\xff\x00x", 3),
       "t=-5,v1=6f83c08c52e363ca0ace38133526930afd90fc43693dce631fdac0bed2de003b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body goes in as a std::string of explicit length 3, so its zero byte is kept in what
    // gets signed.
    EXPECT_EQ(sign_webhook_payload(bytes_of(c.secret), c.timestamp, c.body), c.expected);
  }
}

TEST(SignWebhookPayload, IsStableAndChangesWithTheSecond) {
  const auto secret = bytes_of(std::string(100, 's'));  // longer than the block: hashed first
  const auto a = sign_webhook_payload(secret, 42, "body");
  EXPECT_EQ(a, sign_webhook_payload(secret, 42, "body"));
  const auto b = sign_webhook_payload(secret, 43, "body");
  // Only the part from ",v1=" on is compared, since the "t=" parts of 42 and 43 differ anyway;
  // what is checked is that the tag itself changes with the timestamp.
  EXPECT_NE(a.substr(a.find(",v1=")), b.substr(b.find(",v1=")));
  // A 64-digit hex tag is 32 bytes, the size of a SHA-256 digest.
  EXPECT_TRUE(std::regex_match(a, std::regex("t=42,v1=[0-9a-f]{64}")));
}

}  // namespace
}  // namespace webhook_signing_test
}  // namespace kestro::infra
