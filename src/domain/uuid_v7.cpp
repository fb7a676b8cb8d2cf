#include "domain/uuid_v7.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kestro::domain {
namespace uuid_v7_local {
namespace {

constexpr std::uint64_t kMillisMask = (std::uint64_t{1} << 48) - 1;
constexpr std::uint64_t kSeedMask = (std::uint64_t{1} << (UuidV7Generator::kCounterBits - 1)) - 1;

void fill_from_os(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = ::getrandom(bytes, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without an OS random source no identifier can be trusted to be unique.
      std::abort();
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Identifiers are public, so their random bits may be fetched ahead in batches: one system call
// per 64 UUIDs instead of one per UUID. One pool per thread, so no lock.
class RandomPool {
 public:
  std::uint64_t next() {
    if (pos_ == words_.size()) {
      fill_from_os(words_.data(), sizeof(words_));
      pos_ = 0;
    }
    return std::exchange(words_[pos_++], 0);
  }

 private:
  std::array<std::uint64_t, 128> words_{};
  std::size_t pos_ = words_.size();
};

}  // namespace
}  // namespace uuid_v7_local

UuidV7Generator::UuidV7Generator(Clock clock, Random random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

UuidV7Generator::UuidV7Generator(Clock clock, Random random, std::uint64_t last_ms,
                                 std::uint64_t counter)
    : clock_(std::move(clock)),
      random_(std::move(random)),
      started_(true),
      last_ms_(last_ms & uuid_v7_local::kMillisMask),
      counter_(counter & kCounterMax) {}

std::array<std::uint8_t, 16> UuidV7Generator::next() {
  std::uint64_t ms = 0;
  std::uint64_t counter = 0;
  std::uint64_t tail = 0;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = clock_() & uuid_v7_local::kMillisMask;
    if (!started_ || now > last_ms_) {
      // A new millisecond restarts the counter at a random value with its top bit clear, leaving
      // room for at least 2^41 more UUIDs before it overflows.
      started_ = true;
      last_ms_ = now;
      counter_ = random_() & uuid_v7_local::kSeedMask;
    } else if (counter_ < kCounterMax) {
      // Same millisecond, or the clock went back: keep the last timestamp so order holds.
      ++counter_;
    } else {
      last_ms_ = (last_ms_ + 1) & uuid_v7_local::kMillisMask;
      counter_ = random_() & uuid_v7_local::kSeedMask;
    }
    ms = last_ms_;
    counter = counter_;
    tail = random_();
  }

  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0F));
  b[7] = static_cast<std::uint8_t>(counter >> 30);
  b[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3F));
  b[9] = static_cast<std::uint8_t>(counter >> 16);
  b[10] = static_cast<std::uint8_t>(counter >> 8);
  b[11] = static_cast<std::uint8_t>(counter);
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(tail >> (24 - 8 * i));
  return b;
}

std::uint64_t system_clock_millis() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t os_random_u64() {
  thread_local uuid_v7_local::RandomPool pool;
  return pool.next();
}

}  // namespace kestro::domain
