#pragma once

// A loopback TCP port that accepts connections in the kernel but never answers, for clients
// that must give up on a silent server (and, with a full backlog, on a connect that hangs).

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::testing_support {

class SilentListener {
 public:
  // `backlog` 0 leaves room for one queued connection; see fill_backlog().
  explicit SilentListener(int backlog = 16);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // Takes the accept queue's only place (backlog 0), so the kernel drops further SYNs and a
  // connect hangs until the client gives up.
  void fill_backlog();

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace kestro::testing_support
