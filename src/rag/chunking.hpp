#pragma once

// Cuts a document's extracted text into overlapping chunks for embedding, preferring paragraph
// breaks, then line breaks, then sentence ends. Pure: no I/O, no state.
//
// Sizes, overlap and window positions count characters (Unicode scalar values); the offsets in
// the results are byte offsets into the text after its outer white space is trimmed, always on
// character boundaries. The text is expected to be valid UTF-8 (ingestion checks it); a cut
// never falls inside a UTF-8 sequence.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::rag {

enum class ChunkingError : std::uint8_t {
  EmptyText,      // nothing left after trimming white space
  InvalidConfig,  // the overlap is not smaller than the chunk size
};

struct TextPiece {
  std::string content;     // trimmed at both ends
  std::uint64_t start = 0;  // byte offset where the window begins
  std::uint64_t end = 0;    // byte offset where the window ends (exclusive)
  std::uint32_t index = 0;  // among the pieces kept, from 0

  friend bool operator==(const TextPiece&, const TextPiece&) = default;
};

struct PreparedChunk {
  std::string id;  // "<document id>:chunk:<index, six digits at least>"
  std::string content;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t index = 0;

  friend bool operator==(const PreparedChunk&, const PreparedChunk&) = default;
};

// Windows of at most `chunk_size` characters, each cut after its midpoint at the preferred
// separator found last in its second half ("\n\n", "\n", ". ", "? ", "! "), or at its end; the
// next window starts `overlap` characters before the cut when that moves forward. Pieces that
// are only white space are dropped and take no index. EmptyText is checked before InvalidConfig.
[[nodiscard]] std::expected<std::vector<TextPiece>, ChunkingError> split_text_recursive(
    std::string_view text, std::uint64_t chunk_size, std::uint64_t overlap);

// The pieces of split_text_recursive, each with its stable identifier.
[[nodiscard]] std::expected<std::vector<PreparedChunk>, ChunkingError> build_document_chunks(
    std::string_view document_id, std::string_view text, std::uint64_t chunk_size,
    std::uint64_t overlap);

}  // namespace kestro::rag
