#include "domain/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kestro::domain {
namespace blake3_local {
namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

// Message word order of each of the seven rounds: the identity, then the published permutation
// applied once more per round. Computed here so no table is typed by hand.
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
  constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                         1, 11, 12, 5,  9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (int r = 1; r < 7; ++r) {
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  }
  return s;
}();
static_assert(kSchedule[1][0] == 2 && kSchedule[6][15] == 13);

inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

inline void store_le32(std::uint8_t* p, std::uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  std::memcpy(p, &w, 4);
}

#define KESTRO_B3_G(a, b, c, d, x, y)  \
  do {                                 \
    a = a + b + (x);                   \
    d = std::rotr(d ^ a, 16);          \
    c = c + d;                         \
    b = std::rotr(b ^ c, 12);          \
    a = a + b + (y);                   \
    d = std::rotr(d ^ a, 8);           \
    c = c + d;                         \
    b = std::rotr(b ^ c, 7);           \
  } while (false)

// One round with its message order fixed at compile time, so the state stays in registers.
template <int R>
inline __attribute__((always_inline)) void round_fn(std::uint32_t (&v)[16],
                                                     const std::uint32_t (&m)[16]) {
  constexpr auto& s = kSchedule[R];
  KESTRO_B3_G(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  KESTRO_B3_G(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  KESTRO_B3_G(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  KESTRO_B3_G(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  KESTRO_B3_G(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  KESTRO_B3_G(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  KESTRO_B3_G(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  KESTRO_B3_G(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

#undef KESTRO_B3_G

// The compression function, keeping only the first eight output words (the chaining value or
// the 32-byte root output).
inline std::array<std::uint32_t, 8> compress(const std::array<std::uint32_t, 8>& cv,
                                             const std::uint8_t* block, std::uint64_t counter,
                                             std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  std::uint32_t v[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                         cv[4],  cv[5],  cv[6],  cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  round_fn<0>(v, m);
  round_fn<1>(v, m);
  round_fn<2>(v, m);
  round_fn<3>(v, m);
  round_fn<4>(v, m);
  round_fn<5>(v, m);
  round_fn<6>(v, m);
  std::array<std::uint32_t, 8> out;
  for (int i = 0; i < 8; ++i) out[i] = v[i] ^ v[i + 8];
  return out;
}

std::array<std::uint32_t, 8> parent_cv(const std::array<std::uint32_t, 8>& left,
                                       const std::array<std::uint32_t, 8>& right) {
  std::uint8_t block[64];
  for (int i = 0; i < 8; ++i) {
    store_le32(block + 4 * i, left[i]);
    store_le32(block + 32 + 4 * i, right[i]);
  }
  return compress(kIv, block, 0, 64, kParent);
}

}  // namespace
}  // namespace blake3_local

Blake3Hasher::Blake3Hasher() : cv_(blake3_local::kIv) {}

void Blake3Hasher::compress_full_block(const std::uint8_t* block) {
  const std::uint32_t flags = blocks_compressed_ == 0 ? blake3_local::kChunkStart : 0;
  cv_ = blake3_local::compress(cv_, block, chunk_counter_, kBlockLen, flags);
  ++blocks_compressed_;
}

void Blake3Hasher::push_chunk_cv(Words cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count closes one subtree: merge it with its left sibling.
  while ((total_chunks & 1) == 0) {
    cv = blake3_local::parent_cv(cv_stack_[--cv_stack_len_], cv);
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3Hasher::update(std::span<const std::uint8_t> input) {
  const std::uint8_t* p = input.data();
  std::size_t n = input.size();
  while (n > 0) {
    // A full chunk is closed only once more input arrives: the last chunk is the root's
    // candidate and must be finished by finalize().
    if (blocks_compressed_ * kBlockLen + block_len_ == kChunkLen) {
      const Words chunk_cv = blake3_local::compress(
          cv_, block_.data(), chunk_counter_, static_cast<std::uint32_t>(block_len_),
          (blocks_compressed_ == 0 ? blake3_local::kChunkStart : 0) | blake3_local::kChunkEnd);
      ++chunk_counter_;
      push_chunk_cv(chunk_cv, chunk_counter_);
      cv_ = blake3_local::kIv;
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
    if (block_len_ == kBlockLen) {
      compress_full_block(block_.data());
      block_len_ = 0;
    }
    // Whole blocks straight from the input, leaving the chunk's last block (and the input's last
    // block) buffered, since it may need the chunk-end or root flag.
    if (block_len_ == 0) {
      while (n > kBlockLen && blocks_compressed_ + 1 < kChunkLen / kBlockLen) {
        compress_full_block(p);
        p += kBlockLen;
        n -= kBlockLen;
      }
    }
    const std::size_t take = std::min(kBlockLen - block_len_, n);
    std::memcpy(block_.data() + block_len_, p, take);
    block_len_ += take;
    p += take;
    n -= take;
  }
}

void Blake3Hasher::update(std::string_view input) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

Blake3Hasher::Digest Blake3Hasher::finalize() const {
  // The last chunk's final block, then the parents up the stack; only the topmost node is root.
  std::uint32_t flags =
      (blocks_compressed_ == 0 ? blake3_local::kChunkStart : 0) | blake3_local::kChunkEnd;
  std::array<std::uint8_t, kBlockLen> block{};
  std::memcpy(block.data(), block_.data(), block_len_);
  Words cv = cv_;
  std::uint64_t counter = chunk_counter_;
  std::uint32_t block_len = static_cast<std::uint32_t>(block_len_);
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    const Words child = blake3_local::compress(cv, block.data(), counter, block_len, flags);
    for (int w = 0; w < 8; ++w) {
      blake3_local::store_le32(block.data() + 4 * w, cv_stack_[i - 1][w]);
      blake3_local::store_le32(block.data() + 32 + 4 * w, child[w]);
    }
    cv = blake3_local::kIv;
    counter = 0;
    block_len = kBlockLen;
    flags = blake3_local::kParent;
  }
  const Words root =
      blake3_local::compress(cv, block.data(), counter, block_len, flags | blake3_local::kRoot);
  Digest out;
  for (int w = 0; w < 8; ++w) blake3_local::store_le32(out.data() + 4 * w, root[w]);
  return out;
}

Blake3Hasher::Digest blake3(std::span<const std::uint8_t> input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

Blake3Hasher::Digest blake3(std::string_view input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

std::string blake3_hex(std::string_view input) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = blake3(input);
  std::string out(2 * digest.size(), '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace kestro::domain
