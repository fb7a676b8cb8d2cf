#pragma once

// BLAKE3, unkeyed, 32-byte output: a portable implementation of the published algorithm. Inputs
// of any length, fed whole or in pieces of any size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestro::domain {

class Blake3Hasher {
 public:
  static constexpr std::size_t kOutLen = 32;
  using Digest = std::array<std::uint8_t, kOutLen>;

  Blake3Hasher();

  void update(std::span<const std::uint8_t> input);
  void update(std::string_view input);
  // The digest of everything fed so far; the hasher may go on taking input afterwards.
  Digest finalize() const;

 private:
  static constexpr std::size_t kBlockLen = 64;
  static constexpr std::size_t kChunkLen = 1024;
  // Enough for 2^54 chunks, far beyond any input this process sees.
  static constexpr std::size_t kMaxDepth = 54;

  using Words = std::array<std::uint32_t, 8>;

  void compress_full_block(const std::uint8_t* block);
  void push_chunk_cv(Words cv, std::uint64_t total_chunks);

  // Current chunk.
  Words cv_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, kBlockLen> block_{};
  std::size_t block_len_ = 0;
  std::size_t blocks_compressed_ = 0;

  // Chaining values of completed subtrees, merged as chunks complete.
  std::array<Words, kMaxDepth> cv_stack_{};
  std::size_t cv_stack_len_ = 0;
};

Blake3Hasher::Digest blake3(std::span<const std::uint8_t> input);
Blake3Hasher::Digest blake3(std::string_view input);

// The digest of `input` as 64 lower-case hexadecimal digits.
std::string blake3_hex(std::string_view input);

}  // namespace kestro::domain
