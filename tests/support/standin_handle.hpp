#pragma once

// The vector stand-in behind a narrow header, for translation units that also include the mock
// provider (the two headers cannot meet in one file).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace kestro::testing_support {

class StandinHandle {
 public:
  // A stand-in listening on a free loopback port; throws when it cannot listen.
  static std::unique_ptr<StandinHandle> start();
  ~StandinHandle();
  // "http://127.0.0.1:<port>", as KESTRO_QDRANT_URL takes it.
  std::string url() const;
  // While down, every call answers UNAVAILABLE; the points stay for when it is up again.
  void set_down(bool down);
  // Points stored in `collection`, or nullopt when it does not exist.
  std::optional<std::size_t> point_count(const std::string& collection) const;

 private:
  struct Impl;
  explicit StandinHandle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::testing_support
