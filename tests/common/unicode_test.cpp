/*
 * Table-driven checks of three UTF-8 helpers: trimming blanks from both ends of a text, counting
 * its code points, and decoding one code point at a byte offset. Each test builds a vector of
 * named cases and loops over them, and SCOPED_TRACE puts the case name on any failing expectation.
 */
#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::common {
namespace unicode_test {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeBlanksAtBothEndsOnly) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"AsciiBlanks", " \t\n x y \r\n", "x y"},
      {"NoBreakSpaceAndIdeographicSpace", "\xc2\xa0x\xe3\x80\x80", "x"},
      {"LineSeparator", "\xe2\x80\xa8https://a\xe2\x80\xa9", "https://a"},
      {"OnlyBlanks", " \xc2\xa0\t", ""},
      {"Empty", "", ""},
      {"InnerBlanksKept", "a \xc2\xa0 b", "a \xc2\xa0 b"},
      {"ZeroWidthSpaceIsNotWhiteSpace", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {"IllFormedByteCountsAsText", " \xff ", "\xff"},
  };
  // Blanks here include non-ASCII separators, but a zero-width space is expected to stay. An
  // ill-formed byte counts as text, so the spaces around it are trimmed and the byte itself is
  // kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.text), c.expected);
  }
}

TEST(CountCodePoints, CountsCharactersNotBytes) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"Ascii", "abc", 3},
      {"TwoByte", "\xc3\xb1\xc3\xb1", 2},
      {"FourByte", "\xf0\x9f\x98\x80", 1},
      {"Empty", "", 0},
      {"IllFormedBytesCountOneEach", "\xff\xfe", 2},
  };
  // Each ill-formed byte is expected to add one to the count, so the two bad bytes give 2, not 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_code_points(c.text), c.expected);
  }
}

TEST(DecodeCodePoint, RefusesWhatIsNotUtf8) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"Overlong", "\xc0\xaf", false},         {"Surrogate", "\xed\xa0\x80", false},
      {"AboveMax", "\xf4\x90\x80\x80", false}, {"Truncated", "\xe2\x82", false},
      {"Euro", "\xe2\x82\xac", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only whether a value came back at offset 0 is checked; a sequence cut short is refused just
    // like an overlong one.
    EXPECT_EQ(decode_code_point(c.text, 0).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace unicode_test
}  // namespace kestro::common
