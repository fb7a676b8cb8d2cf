#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::common {
namespace json_text_test {
namespace {

std::string written(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// Each character that needs escaping, behind runs of every length around the eight-byte blocks
// the writer copies through, and before another run: escaped wherever it falls, the rest as is.
TEST(AppendJsonString, EscapesWhatJsonRequiresWhereverItFalls) {
  struct Case {
    std::string raw;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"\"", "\\\""},    {"\\", "\\\\"},    {"\n", "\\n"},     {"\r", "\\r"},
      {"\t", "\\t"},     {"\b", "\\b"},     {"\f", "\\f"},     {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"/", "/"},        {"\xc3\xa1", "\xc3\xa1"},
      {" ", " "},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 9}) {
        const std::string head(before, 'a');
        const std::string tail(after, 'b');
        SCOPED_TRACE(testing::Message() << "before " << before << ", after " << after);
        EXPECT_EQ(written(head + c.raw + tail), "\"" + head + c.escaped + tail + "\"")
            << testing::PrintToString(c.raw);
      }
    }
  }
  EXPECT_EQ(written(""), "\"\"");
  EXPECT_EQ(written("ab\"cdefghijk\\lmnopqrst\n"), R"("ab\"cdefghijk\\lmnopqrst\n")");
}

}  // namespace
}  // namespace json_text_test
}  // namespace kestro::common
