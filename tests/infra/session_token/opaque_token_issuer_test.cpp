// Console tokens: shape, prefixes, and the digest that session rows store.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "domain/blake3.hpp"
#include "infra/clock/system_clock.hpp"
#include "infra/session_token/opaque_token_issuer.hpp"

namespace kestro::infra {
namespace opaque_token_issuer_test {
namespace {

// Lowercase hex of BLAKE3 over the text's bytes, high nibble first, two characters per byte; it is
// the expected hash for texts that the issuer hashes as presented.
std::string hex_blake3(std::string_view text) {
  const auto d = domain::blake3({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

// One token kind: its prefix and the issuer method that produces it.
struct Kind {
  std::string prefix;
  std::function<app::IssuedToken(const OpaqueTokenIssuer&)> issue;
};

// All three prefixes are 10 characters, which is why the tests take the body with substr(10).
const std::vector<Kind> kKinds = {
    {"kestro_at_", [](const OpaqueTokenIssuer& i) { return i.issue_access(); }},
    {"kestro_rt_", [](const OpaqueTokenIssuer& i) { return i.issue_refresh(); }},
    {"kestro_ch_", [](const OpaqueTokenIssuer& i) { return i.issue_challenge(); }},
};

TEST(OpaqueTokenIssuer, IssuesPrefixedTokensWhoseHashIsOfTheRawBytes) {
  const OpaqueTokenIssuer issuer;
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.prefix);
    const app::IssuedToken t = kind.issue(issuer);
    const std::string_view text = t.token.view();
    // 53 characters are the 10-character prefix plus 43, the unpadded base64url length of 32 bytes
    // (32*4/3 rounded up).
    ASSERT_EQ(text.size(), 53u);
    EXPECT_TRUE(text.starts_with(kind.prefix));
    const std::string_view body = text.substr(10);
    auto raw = common::base64_decode(body, common::Base64Variant::UrlSafeUnpadded);
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(raw->size(), 32u);

    // The expected hash is BLAKE3 of the 32 decoded bytes, not of the token text, written as
    // lowercase hex.
    const auto digest = domain::blake3(*raw);
    std::string expected;
    for (std::uint8_t b : digest) {
      static constexpr char kHex[] = "0123456789abcdef";
      expected.push_back(kHex[b >> 4]);
      expected.push_back(kHex[b & 0x0f]);
    }
    EXPECT_EQ(t.hash, expected);
    EXPECT_EQ(issuer.hash(text), t.hash);
    // The body alone, and the body under any prefix, hash alike.
    EXPECT_EQ(issuer.hash(body), t.hash);
    // A token is hashed by its decoded body, so the same body gives the same hash bare or under
    // any of the three prefixes.
    for (const Kind& other : kKinds) EXPECT_EQ(issuer.hash(other.prefix + std::string(body)), t.hash);
  }
}

// 200 access tokens must give 200 different bodies and 200 different hashes.
TEST(OpaqueTokenIssuer, TokensNeverRepeat) {
  const OpaqueTokenIssuer issuer;
  std::set<std::string> bodies;
  std::set<std::string> hashes;
  for (int i = 0; i < 200; ++i) {
    const app::IssuedToken t = issuer.issue_access();
    bodies.insert(std::string(t.token.view().substr(10)));
    hashes.insert(t.hash);
  }
  EXPECT_EQ(bodies.size(), 200u);
  EXPECT_EQ(hashes.size(), 200u);
}

// Anything that is not a prefix and 32 bytes of unpadded base64url is hashed as presented.
TEST(OpaqueTokenIssuer, HashesOtherTextsUnchanged) {
  const OpaqueTokenIssuer issuer;
  const std::string body = std::string(issuer.issue_refresh().token.view().substr(10));
  const std::string bytes31(31, '\x01');
  const std::string bytes33(33, '\x02');
  auto encode = [](const std::string& s) {
    return common::base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()},
                                 common::Base64Variant::UrlSafeUnpadded);
  };
  // Each text breaks one condition: empty, prefix alone, trailing padding, 31 or 33 bytes,
  // upper-case or unknown prefix, or a leading scheme word; every one must hash to plain BLAKE3 of
  // its text.
  const std::vector<std::string> texts = {
      "",
      "kestro_at_",
      "kestro_at_" + body + "=",
      body + "=",
      "kestro_at_" + encode(bytes31),
      "kestro_rt_" + encode(bytes33),
      "KESTRO_AT_" + body,
      "kestro_xx_" + body,
      "Bearer kestro_at_" + body,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(issuer.hash(text), hex_blake3(text));
  }
}

// now() must lie between a floored reading taken before and a raw reading taken after.
TEST(SystemClock, ReadsTheSystemClock) {
  const SystemClock clock;
  // The clock gives whole microseconds, rounded down.
  const auto before =
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto now = clock.now();
  // after is not floored, because a value truncated earlier can never be later than a raw reading
  // taken afterwards.
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace opaque_token_issuer_test
}  // namespace kestro::infra
