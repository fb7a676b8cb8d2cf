#include "rag/chunking.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "common/unicode.hpp"

namespace kestro::rag {
namespace chunking_local {
namespace {

// In order of preference. A carriage return before a line feed stays with the text before it.
constexpr std::array<std::string_view, 5> kSeparators = {"\n\n", "\n", ". ", "? ", "! "};

// Byte offset of every character start, plus the byte length at the end: character index to
// byte offset in constant time, and back by binary search. A byte that is not a UTF-8
// continuation byte starts a character, so no cut can land inside a sequence.
std::vector<std::size_t> character_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 0 || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  offsets.push_back(text.size());
  return offsets;
}

// The character index of byte offset `byte`, which is a character boundary.
std::size_t character_at(const std::vector<std::size_t>& offsets, std::size_t byte) {
  return static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end(), byte) -
                                  offsets.begin());
}

// `text` without White_Space at either end. Like common::trim_white_space, but walking back from
// the end instead of decoding the whole text, which costs a full pass per window otherwise.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = common::decode_code_point(text, begin);
    if (!d || !common::is_white_space(d->code_point)) break;
    begin += d->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto d = common::decode_code_point(text, start);
    // A sequence that is not well-formed counts as text, as in the common trim.
    if (!d || start + d->length != end || !common::is_white_space(d->code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Where the window [s, e) is cut, as a character index: just after the last occurrence, in its
// second half, of the most preferred separator found there; else e.
std::size_t cut_point(std::string_view text, const std::vector<std::size_t>& offsets,
                      std::size_t s, std::size_t e) {
  const std::size_t m = s + (e - s) / 2;
  const std::string_view half = text.substr(offsets[m], offsets[e] - offsets[m]);
  for (const std::string_view separator : kSeparators) {
    const std::size_t at = half.rfind(separator);
    if (at != std::string_view::npos) {
      return character_at(offsets, offsets[m] + at + separator.size());
    }
  }
  return e;
}

}  // namespace
}  // namespace chunking_local

std::expected<std::vector<TextPiece>, ChunkingError> split_text_recursive(
    std::string_view text, std::uint64_t chunk_size, std::uint64_t overlap) {
  const std::string_view trimmed = chunking_local::trim(text);
  if (trimmed.empty()) return std::unexpected(ChunkingError::EmptyText);
  if (overlap >= chunk_size) return std::unexpected(ChunkingError::InvalidConfig);

  const std::vector<std::size_t> offsets = chunking_local::character_offsets(trimmed);
  const std::size_t n = offsets.size() - 1;
  std::vector<TextPiece> pieces;
  if (n <= chunk_size) {
    pieces.push_back({std::string(trimmed), 0, trimmed.size(), 0});
    return pieces;
  }

  std::size_t s = 0;
  std::uint32_t kept = 0;
  while (true) {
    // chunk_size < n here, so the sum cannot overflow.
    const std::size_t e = std::min<std::size_t>(s + chunk_size, n);
    const std::size_t cut = chunking_local::cut_point(trimmed, offsets, s, e);
    const std::string_view window = trimmed.substr(offsets[s], offsets[cut] - offsets[s]);
    const std::string_view content = chunking_local::trim(window);
    if (!content.empty()) {
      pieces.push_back({std::string(content), offsets[s], offsets[cut], kept});
      ++kept;
    }
    if (cut >= n) break;
    // The cut lies past the midpoint, so the start always moves forward.
    s = (cut > overlap && cut - overlap > s) ? cut - overlap : cut;
  }
  return pieces;
}

std::expected<std::vector<PreparedChunk>, ChunkingError> build_document_chunks(
    std::string_view document_id, std::string_view text, std::uint64_t chunk_size,
    std::uint64_t overlap) {
  auto pieces = split_text_recursive(text, chunk_size, overlap);
  if (!pieces) return std::unexpected(pieces.error());
  std::vector<PreparedChunk> chunks;
  chunks.reserve(pieces->size());
  for (TextPiece& piece : *pieces) {
    std::string number = std::to_string(piece.index);
    std::string id;
    id.reserve(document_id.size() + 7 + std::max<std::size_t>(6, number.size()));
    id.append(document_id).append(":chunk:");
    if (number.size() < 6) id.append(6 - number.size(), '0');
    id.append(number);
    chunks.push_back({std::move(id), std::move(piece.content), piece.start, piece.end,
                      piece.index});
  }
  return chunks;
}

}  // namespace kestro::rag
