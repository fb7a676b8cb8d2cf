#pragma once

// Time-ordered version-7 UUIDs with a 42-bit counter after the timestamp, so UUIDs made later in
// one process compare greater as bytes, also within one millisecond and when the clock steps back.
// The process-wide instance behind next_uuid_v7() reads the system clock and the OS random source;
// tests build their own with a fixed clock and fixed random bits.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kestro::domain {

class UuidV7Generator {
 public:
  // Milliseconds since the Unix epoch.
  using Clock = std::function<std::uint64_t()>;
  // 64 random bits.
  using Random = std::function<std::uint64_t()>;

  static constexpr std::uint64_t kCounterBits = 42;
  static constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;

  UuidV7Generator(Clock clock, Random random);
  // Continues from a known last timestamp and counter, as if it had just produced them.
  UuidV7Generator(Clock clock, Random random, std::uint64_t last_ms, std::uint64_t counter);

  // Bytes 0..5: milliseconds; byte 6: version 7 and counter bits 41..38; byte 7: bits 37..30;
  // byte 8: variant 0b10 and bits 29..24; bytes 9..11: bits 23..0; bytes 12..15: random.
  std::array<std::uint8_t, 16> next();

 private:
  std::mutex mutex_;
  Clock clock_;
  Random random_;
  bool started_ = false;
  std::uint64_t last_ms_ = 0;  // guarded by mutex_
  std::uint64_t counter_ = 0;  // guarded by mutex_
};

// Milliseconds since the Unix epoch from the system clock.
std::uint64_t system_clock_millis();
// 64 bits from the operating system's random source (getrandom), buffered.
std::uint64_t os_random_u64();

}  // namespace kestro::domain
