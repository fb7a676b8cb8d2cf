/*
 * Checks the BLAKE3 helpers against reference digests for generated inputs whose sizes straddle
 * the block and chunk sizes. The same size table then drives a check that the incremental
 * Blake3Hasher gives the one-shot blake3 digest however the input is split. Further tests show
 * that finalize can be called mid-stream with updating continuing afterwards, that a
 * length-prefixed identifier input hashes to a fixed value, and that blake3_hex always gives 64
 * lower-case hex digits.
 */
#include "domain/blake3.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::domain {
namespace blake3_test {
namespace {

// Byte i of a generated input is i mod 251, so no chunk repeats another.
std::string generated_input(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// One row of the parameter table: an input size and its expected digest as lower-case hex.
struct DigestCase {
  std::size_t size;
  std::string hex;  // from `b3sum --no-names` over the generated input
};

// Sizes around the 64-byte block, the 1024-byte chunk and trees of several levels.
const std::vector<DigestCase> kDigestCases = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
    {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
    {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {65536, "68d647e619a930e7b1082f74f334b0c65a315725569bdc123f0ee11881717bfe"},
    {65537, "7c99f9840a73dfcb6e5bfe4ff6d1558acab7e015640790c26411818bdbe17eca"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

// Each row of kDigestCases runs both TEST_P bodies below.
class Blake3Digest : public testing::TestWithParam<DigestCase> {};

TEST_P(Blake3Digest, MatchesB3sum) {
  EXPECT_EQ(blake3_hex(generated_input(GetParam().size)), GetParam().hex);
}

// The same digest whatever the pieces the input arrives in, including empty pieces and pieces
// that end exactly on block and chunk boundaries.
TEST_P(Blake3Digest, IncrementalUpdatesGiveTheSameDigest) {
  const std::string input = generated_input(GetParam().size);
  // The one-shot digest is the reference here; MatchesB3sum separately ties that digest to the
  // table.
  const auto expected = blake3(input);
  for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 1000u, 1024u, 1031u, 4096u}) {
    SCOPED_TRACE(piece);
    Blake3Hasher h;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      h.update(std::string_view(input).substr(at, piece));
      // An empty update after every piece must leave the state unchanged.
      h.update(std::string_view());
    }
    EXPECT_EQ(h.finalize(), expected);
  }
  // Odd, growing piece sizes, so the boundaries fall everywhere.
  Blake3Hasher h;
  std::size_t at = 0;
  // Pieces of 1, 3, 5 and so on bytes; substr clamps the last piece to whatever remains. For size
  // 0 the loop never runs, so finalize must give the empty-input digest.
  for (std::size_t piece = 1; at < input.size(); piece += 2) {
    h.update(std::string_view(input).substr(at, piece));
    at += piece;
  }
  EXPECT_EQ(h.finalize(), expected);
}

// The name generator turns each size into a test name such as Size1024, so a failing row names its
// size.
INSTANTIATE_TEST_SUITE_P(All, Blake3Digest, testing::ValuesIn(kDigestCases),
                         [](const auto& info) { return "Size" + std::to_string(info.param.size); });

TEST(Blake3Hasher, FinalizeDoesNotEndTheHasher) {
  const std::string input = generated_input(5000);
  Blake3Hasher h;
  h.update(std::string_view(input).substr(0, 2048));
  // finalize is expected to leave the hasher usable, so the second call covers all 5000 bytes, not
  // only the 2952 added after it.
  EXPECT_EQ(h.finalize(), blake3(std::string_view(input).substr(0, 2048)));
  h.update(std::string_view(input).substr(2048));
  EXPECT_EQ(h.finalize(), blake3(input));
}

// Length-prefixed identifier texts, each length a big-endian 64-bit integer.
std::string length_prefixed(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    // Shifts from 56 down to 0 emit the most significant byte first; for a 5-byte part this is
    // seven zero bytes followed by 5.
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>(static_cast<std::uint64_t>(part.size()) >> shift));
    }
    out += part;
  }
  return out;
}

TEST(Blake3Hex, HashOfLengthPrefixedIdentifierTexts) {
  const std::string input = length_prefixed({"org_1", "ks_1", "doc_1", "chk_1"});
  // Four 8-byte prefixes plus 5 + 4 + 5 + 5 text bytes give 32 + 19 = 51.
  ASSERT_EQ(input.size(), 51u);
  const std::string hex = blake3_hex(input);
  // The prefix check prints the whole digest on failure, which makes a mismatch easier to read
  // before the full comparison.
  EXPECT_TRUE(hex.starts_with("29ee1eb32839b363124fd609baad0993")) << hex;
  EXPECT_EQ(hex, "29ee1eb32839b363124fd609baad099355f8e44a85479acd5ce18966e01e1720");
}

TEST(Blake3Hex, IsSixtyFourLowerCaseHexDigits) {
  for (const std::string& input : {std::string(), std::string("abc"), generated_input(3000)}) {
    const std::string hex = blake3_hex(input);
    EXPECT_EQ(hex.size(), 64u);
    // find_first_not_of returns npos only when every character is a lower-case hex digit, so any
    // upper-case digit fails this check.
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
}

}  // namespace
}  // namespace blake3_test
}  // namespace kestro::domain
