#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::common {
namespace utf8_test {
namespace {

// Each sequence behind ASCII runs of every length around the eight-byte blocks the check skips
// through, and before another run, so a fault is caught wherever it falls.
TEST(IsValidUtf8, JudgesEachSequenceWhereverItFalls) {
  struct Case {
    std::string sequence;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"\xc3\xa1", true},                // U+00E1
      {"\xe2\x82\xac", true},            // U+20AC
      {"\xf0\x9f\x98\x80", true},        // U+1F600
      {"\xf4\x8f\xbf\xbf", true},        // U+10FFFF
      {"\x7f", true},
      {"\x80", false},                   // a lone continuation byte
      {"\xc3", false},                   // cut short
      {"\xc0\xaf", false},               // overlong
      {"\xe0\x80\xaf", false},           // overlong
      {"\xed\xa0\x80", false},           // a surrogate
      {"\xf4\x90\x80\x80", false},       // above U+10FFFF
      {"\xff", false},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 9}) {
        const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'b');
        SCOPED_TRACE(testing::Message() << "before " << before << ", after " << after);
        EXPECT_EQ(is_valid_utf8(text), c.valid) << testing::PrintToString(c.sequence);
      }
    }
  }
  // A cut sequence at the very end of a long text.
  std::string cut(16, 'a');
  cut.append("\xe2\x82");
  EXPECT_FALSE(is_valid_utf8(cut));
}

}  // namespace
}  // namespace utf8_test
}  // namespace kestro::common
