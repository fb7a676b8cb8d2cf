#pragma once

// A loopback TCP proxy in front of a server (Redis, say) that can stall one connection: while a
// connection is held, what the server sends on it stays unread, as behind a peer that stopped
// answering, and everything else passes. It can also close a connection from the server's side,
// turn new connections away as Redis does at its client limit, or drop each new one once the
// server has answered it. Connections it forwards are
// numbered in the order they were accepted, from 0.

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

  // Connections accepted and forwarded so far.
  std::size_t accepted() const;
  // Connections turned away so far (see refuse_new).
  std::size_t refused() const;
  // Connections of those still open (the client's side not closed yet).
  std::size_t open() const;
  // Bytes the server sent to connection `index` that went through to the client.
  std::size_t bytes_to_client(std::size_t index) const;
  // Stops passing what the server sends on connection `index`.
  void hold(std::size_t index);
  // Closes connection `index` on both sides, as a server dropping its client.
  void cut(std::size_t index);
  // While on, each new connection is answered "-ERR max number of clients reached" and closed
  // without reaching the server, as Redis does at maxclients (or a proxy whose backend is down).
  // Connections already forwarded carry on.
  void refuse_new(bool on);
  // While on, each new connection is forwarded until the server's first reply has gone through to
  // the client (the answer to its opening PING), then closed on both sides, as by a server that
  // evicts clients once they are in (a kill loop, client eviction, a backend that comes and
  // goes). Connections accepted before carry on.
  void cut_after_first_reply(bool on);
  // Waits until `n` connections have been accepted, or a generous guard time has passed; false
  // then.
  bool wait_for_accepted(std::size_t n) const;
  // The same for connections turned away.
  bool wait_for_refused(std::size_t n) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kestro::testing_support
