/*
 * Checks the encoder against known vectors in the padded standard and unpadded URL-safe alphabets,
 * decoding every output back to its input. It then checks that decoding is strict, refusing
 * malformed text with an exact error message and accepting only the listed good inputs.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::common {
namespace base64_test {
namespace {

// Copies each char into a byte, so "\xfb\xff" becomes the bytes 0xfb and 0xff.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Encode, MatchesTheKnownVectors) {
  struct Case {
    std::string input;
    std::string standard;
    std::string url_unpadded;
  };
  // The last row produces exactly the two symbols on which the alphabets differ, "+/" against
  // "-_".
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(base64_encode(bytes_of(c.input), Base64Variant::StandardPadded), c.standard);
    EXPECT_EQ(base64_encode(bytes_of(c.input), Base64Variant::UrlSafeUnpadded), c.url_unpadded);
    // Both decodes must give back the original bytes, covering each variant in both directions.
    auto back = base64_decode(c.url_unpadded, Base64Variant::UrlSafeUnpadded);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, bytes_of(c.input));
    auto back_std = base64_decode(c.standard, Base64Variant::StandardPadded);
    ASSERT_TRUE(back_std.has_value()) << back_std.error();
    EXPECT_EQ(*back_std, bytes_of(c.input));
  }
}

TEST(Base64Decode, IsStrict) {
  struct Case {
    std::string name;
    std::string text;
    Base64Variant variant;
    std::string error;  // empty: accepted
  };
  using V = Base64Variant;
  // Offsets count from zero, and a control byte is shown in hex. "Zh" is two symbols carrying 12
  // bits, one byte uses 8, and the last symbol's spare 4 bits must be zero. In "Zm9vY" the fifth
  // symbol stands alone and cannot form a byte.
  const std::vector<Case> cases = {
      {"UnpaddedRefusesPadding", "Zg==", V::UrlSafeUnpadded, "invalid symbol '=' at offset 2"},
      {"UrlSafeRefusesPlus", "+/8", V::UrlSafeUnpadded, "invalid symbol '+' at offset 0"},
      {"StandardRefusesDash", "-_8=", V::StandardPadded, "invalid symbol '-' at offset 0"},
      {"LoneCharacterInLastGroup", "Zm9vY", V::UrlSafeUnpadded, "invalid length"},
      {"NonZeroTrailingBits", "Zh", V::UrlSafeUnpadded, "invalid last symbol 'h' at offset 1"},
      {"PaddedNeedsFullGroups", "Zg", V::StandardPadded, "invalid length"},
      {"PaddingInTheMiddle", "Zg==Zg==", V::StandardPadded, "invalid padding"},
      {"TooMuchPadding", "Z===", V::StandardPadded, "invalid padding"},
      {"WhiteSpace", "Zm9v\nA", V::UrlSafeUnpadded, "invalid symbol 0x0a at offset 4"},
      {"UrlSafePadded", "-_8=", V::UrlSafePadded, ""},
      {"Empty", "", V::UrlSafeUnpadded, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = base64_decode(c.text, c.variant);
    // An empty expected error marks a row whose text must be accepted.
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.has_value()) << decoded.error();
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace base64_test
}  // namespace kestro::common
