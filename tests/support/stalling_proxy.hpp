#pragma once

// A loopback TCP proxy in front of a server (Redis, say) that can stall one connection: while a
// connection is held, what the server sends on it stays unread, as behind a peer that stopped
// answering, and everything else passes. Connections are numbered in the order they were
// accepted, from 0.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestro::testing_support {

class StallingProxy {
 public:
  // Forwards to 127.0.0.1:`target_port`; listens on a free loopback port.
  explicit StallingProxy(std::uint16_t target_port);
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  std::uint16_t port() const;
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port()); }

  // Connections accepted so far.
  std::size_t accepted() const;
  // Connections of those still open (the client's side not closed yet).
  std::size_t open() const;
  // Bytes the server sent to connection `index` that went through to the client.
  std::size_t bytes_to_client(std::size_t index) const;
  // Stops passing what the server sends on connection `index`.
  void hold(std::size_t index);
  // Waits until `n` connections have been accepted, or a generous guard time has passed; false
  // then.
  bool wait_for_accepted(std::size_t n) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kestro::testing_support
