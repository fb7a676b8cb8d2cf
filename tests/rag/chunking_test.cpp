// The chunker: windows counted in characters with byte offsets, separator preference, the
// overlap, dropped blank pieces, multi-byte text and the identifiers of the chunks.

#include "rag/chunking.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/unicode.hpp"

namespace kestro::rag {
namespace chunking_test {
namespace {

std::vector<TextPiece> split(std::string_view text, std::uint64_t size, std::uint64_t overlap) {
  auto pieces = split_text_recursive(text, size, overlap);
  EXPECT_TRUE(pieces.has_value());
  return pieces.value_or(std::vector<TextPiece>{});
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

TEST(SplitTextRecursive, RefusesEmptyTextFirstThenAnOverlapNotBelowTheSize) {
  struct Case {
    std::string name;
    std::string text;
    std::uint64_t size;
    std::uint64_t overlap;
    std::optional<ChunkingError> error;
  };
  const std::vector<Case> cases = {
      {"empty", "", 10, 1, ChunkingError::EmptyText},
      {"only white space", " \t\r\n\u3000\u00a0", 10, 1, ChunkingError::EmptyText},
      {"only white space with invalid sizes", "  \n ", 0, 5, ChunkingError::EmptyText},
      {"overlap equal to the size", "text", 10, 10, ChunkingError::InvalidConfig},
      {"overlap above the size", "text", 10, 11, ChunkingError::InvalidConfig},
      {"size zero", "text", 0, 0, ChunkingError::InvalidConfig},
      {"overlap one below the size", "text", 10, 9, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = split_text_recursive(c.text, c.size, c.overlap);
    if (c.error) {
      ASSERT_FALSE(pieces.has_value());
      EXPECT_EQ(pieces.error(), *c.error);
    } else {
      EXPECT_TRUE(pieces.has_value());
    }
  }
}

TEST(SplitTextRecursive, TextOfExactlyTheSizeIsOneChunk) {
  const std::string text = repeat("x", 1000);
  auto chunks = build_document_chunks("doc_1", text, 1000, 150);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0], (PreparedChunk{"doc_1:chunk:000000", text, 0, 1000, 0}));
}

TEST(SplitTextRecursive, OuterWhiteSpaceIsTrimmedBeforeOffsetsAreCounted) {
  // U+3000 and U+00A0 are white space too, not only ASCII blanks.
  EXPECT_EQ(split("\u3000\u00a0 \t hola mundo \n\u00a0\u3000", 100, 10),
            (std::vector<TextPiece>{{"hola mundo", 0, 10, 0}}));
}

TEST(SplitTextRecursive, TextWithoutSeparatorsIsCutAtWindowEndsWithTheOverlap) {
  const auto pieces = split(repeat("a", 2500), 1000, 150);
  ASSERT_EQ(pieces.size(), 3u);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> windows = {
      {0, 1000}, {850, 1850}, {1700, 2500}};
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pieces[i].start, windows[i].first);
    EXPECT_EQ(pieces[i].end, windows[i].second);
    EXPECT_EQ(pieces[i].index, i);
    EXPECT_EQ(pieces[i].content.size(), windows[i].second - windows[i].first);
  }
}

TEST(SplitTextRecursive, SeparatorsAreChosenByPreferenceInTheSecondHalfOnly) {
  struct Case {
    std::string name;
    std::string text;
    std::uint64_t first_end;  // of the first piece, in bytes
    std::string first_content;
  };
  const std::string a25 = repeat("a", 25);
  const std::vector<Case> cases = {
      // Window 0..40, second half from 20: the blank line at 25 beats the later sentence end.
      {"blank line before a later sentence end", a25 + "\n\nbbbbb. " + repeat("c", 30), 27, a25},
      {"line break before a later sentence end", a25 + "\nbbbbbb. " + repeat("c", 30), 26, a25},
      {"last sentence end of the half", a25 + "! bb? cc. " + repeat("d", 30), 35,
       a25 + "! bb? cc."},
      {"question mark", a25 + "? " + repeat("d", 30), 27, a25 + "?"},
      // A blank line only in the first half is not used: the window is cut at its end.
      {"separator only in the first half", "aaaaa\n\n" + repeat("b", 45), 40,
       "aaaaa\n\n" + repeat("b", 33)},
      // A full stop not followed by a space is no separator.
      {"full stop without a space", a25 + "." + repeat("e", 30), 40, a25 + "." + repeat("e", 14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pieces = split(c.text, 40, 0);
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].start, 0u);
    EXPECT_EQ(pieces[0].end, c.first_end);
    EXPECT_EQ(pieces[0].content, c.first_content);
    EXPECT_EQ(pieces[1].start, c.first_end);
  }
}

TEST(SplitTextRecursive, CarriageReturnStaysWithTheTextAndCrlfPairsAreNoBlankLine) {
  // "\r\n\r\n" holds no "\n\n": the later single line feed wins.
  const std::string text = "0123456789ab\r\n\r\ncd\nefghijklmn";
  EXPECT_EQ(split(text, 20, 0), (std::vector<TextPiece>{{"0123456789ab\r\n\r\ncd", 0, 19, 0},
                                                         {"efghijklmn", 19, 29, 1}}));
}

TEST(SplitTextRecursive, BlankPiecesAreDroppedAndIndexesStayConsecutive) {
  const std::string text = "abcdefghij" + repeat(" ", 10) + "klm";
  EXPECT_EQ(split(text, 10, 0),
            (std::vector<TextPiece>{{"abcdefghij", 0, 10, 0}, {"klm", 20, 23, 1}}));
}

TEST(SplitTextRecursive, MultiByteCharactersCountOnceAndAreNeverSplit) {
  // 2-, 3- and 4-byte characters at every window end: byte offsets 0 2 5 9 11 14 18 20.
  EXPECT_EQ(split("ñ€😀ñ€😀ñ", 3, 1),
            (std::vector<TextPiece>{{"ñ€😀", 0, 9, 0}, {"😀ñ€", 5, 14, 1}, {"€😀ñ", 11, 20, 2}}));
  // A separator after multi-byte text: the cut's character index comes from its byte offset.
  EXPECT_EQ(split("ééééé. ñññññ", 8, 0),
            (std::vector<TextPiece>{{"ééééé.", 0, 12, 0}, {"ñññññ", 12, 22, 1}}));
  // Ideographic spaces inside the text trim a piece's content but stay in its window.
  EXPECT_EQ(split("日本語\u3000\u3000\u3000テキスト", 6, 0),
            (std::vector<TextPiece>{{"日本語", 0, 18, 0}, {"テキスト", 18, 30, 1}}));
}

TEST(SplitTextRecursive, WindowsCoverTheTextInOrderOnCharacterBoundaries) {
  std::string text;
  const std::vector<std::string> words = {"palabra", "ñandú", "日本", "🎉🎉", "end.", "x?",
                                          "\n",      "\n\n",  "ok!", "\u00a0", "\r\n"};
  for (std::size_t i = 0; i < 3000; ++i) {
    text += words[(i * 7 + i / 3) % words.size()];
    text += (i % 5 == 0) ? "" : " ";
  }
  const std::string_view trimmed = common::trim_white_space(text);
  struct Sizes {
    std::uint64_t size;
    std::uint64_t overlap;
  };
  for (const Sizes s : {Sizes{1, 0}, Sizes{7, 3}, Sizes{100, 15}, Sizes{1000, 150}}) {
    SCOPED_TRACE(s.size);
    const auto pieces = split(text, s.size, s.overlap);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.back().end, trimmed.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto& p = pieces[i];
      EXPECT_EQ(p.index, i);
      ASSERT_LT(p.start, p.end);
      if (i > 0) {
        EXPECT_GT(p.start, pieces[i - 1].start);
      }
      const std::string_view window = trimmed.substr(p.start, p.end - p.start);
      EXPECT_LE(common::count_code_points(window), s.size);
      EXPECT_EQ(p.content, common::trim_white_space(window));
      // Both ends on character boundaries: the window is well-formed UTF-8 on its own.
      for (std::size_t b = 0; b < window.size();) {
        auto cp = common::decode_code_point(window, b);
        ASSERT_TRUE(cp.has_value()) << "ill-formed at byte " << p.start + b;
        b += cp->length;
      }
    }
  }
}

TEST(BuildDocumentChunks, IdsNumberThePiecesWithSixDigitsAndErrorsPassThrough) {
  auto chunks = build_document_chunks("doc_x", repeat("a", 130), 10, 0);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 13u);
  EXPECT_EQ((*chunks)[0].id, "doc_x:chunk:000000");
  EXPECT_EQ((*chunks)[12].id, "doc_x:chunk:000012");
  EXPECT_EQ((*chunks)[12].start, 120u);
  EXPECT_EQ((*chunks)[12].index, 12u);

  EXPECT_EQ(build_document_chunks("doc_x", " ", 10, 0).error(), ChunkingError::EmptyText);
  EXPECT_EQ(build_document_chunks("doc_x", "a", 10, 10).error(), ChunkingError::InvalidConfig);
}

}  // namespace
}  // namespace chunking_test
}  // namespace kestro::rag
