#pragma once

// A redis-server of the test's own, on a free loopback port and a Unix socket, for tests that
// stop, pause or configure the server (the shared one of scripts/test must stay up and plain).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kestro::testing_support {

class PrivateRedis {
 public:
  // Starts the server with `extra_args` (e.g. {"--requirepass", "pw"}); throws if it cannot.
  explicit PrivateRedis(std::vector<std::string> extra_args = {});
  ~PrivateRedis();
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  // Starts again on the same port and socket; returns once the server accepts connections.
  void start();
  // Stops the server and waits for it to exit.
  void stop();
  // SIGSTOP / SIGCONT: the kernel still accepts connections, but nothing answers.
  void pause();
  void resume();

  std::uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  const std::string& socket_path() const { return socket_path_; }

 private:
  std::vector<std::string> extra_args_;
  std::string dir_;
  std::string socket_path_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::thread drain_;  // reads the server's log so it never blocks on a full pipe
};

// A loopback port nothing listens on or uses (as far as the kernel can tell right now), drawn
// below the range the kernel gives outgoing connections.
std::uint16_t free_port();

}  // namespace kestro::testing_support
