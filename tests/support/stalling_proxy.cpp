/*
 * An acceptor thread waits on the listener and the wake pipe, connects each accepted client to the
 * target port and starts one relay thread per connection, or, while refusing, sends an error line
 * and closes the client. Each relay polls both sockets, copying bytes both ways and leaving the
 * server's side unread while held. Flags and counters live in State under one mutex, and `changed`
 * is notified on each change the wait methods look at. The destructor writes the wake pipe, joins
 * the acceptor before any relay, and closes the descriptors last.
 */
#include "support/stalling_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestro::testing_support {
namespace stalling_proxy_local {
namespace {

// Only a broken test reaches it.
constexpr auto kGuard = std::chrono::seconds(60);

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Loops until every byte is sent; false on an error or a send of zero bytes. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE that would end the test binary.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace
}  // namespace stalling_proxy_local

// Everything the public methods, the acceptor and the relays share; `target_port`, `port`,
// `listener` and `wake` are set before the acceptor starts and read without the lock, the rest
// only under `mutex`.
struct StallingProxy::State {
  struct Connection {
    int client = -1;
    int server = -1;
    bool held = false;
    bool open = true;
    bool cut_after_reply = false;  // see cut_after_first_reply
    std::size_t to_client = 0;
    std::thread relay;
  };

  void accept_loop();
  void relay(std::size_t index);

  std::uint16_t target_port = 0;
  std::uint16_t port = 0;
  bool refusing = false;
  bool cutting_after_reply = false;
  std::size_t refused = 0;
  int listener = -1;
  int wake[2] = {-1, -1};  // written once at shutdown; every poll watches it
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // A connection's position here is the index the public methods take.
  std::deque<Connection> connections;  // a deque: relays keep references across growth
  std::thread acceptor;
};

void StallingProxy::State::accept_loop() {
  while (true) {
    std::array<pollfd, 2> fds{{{listener, POLLIN, 0}, {wake[0], POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Only shutdown writes the wake pipe, so an event there ends the loop even with a client still
    // waiting.
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::unique_lock lock(mutex);
      // The refusal is counted and notified first, and the lock released before the slower send.
      if (refusing) {
        ++refused;
        changed.notify_all();
        lock.unlock();
        static constexpr char kFull[] = "-ERR max number of clients reached\r\n";
        (void)stalling_proxy_local::send_all(client, kFull, sizeof kFull - 1);
        ::close(client);
        continue;
      }
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = stalling_proxy_local::loopback(target_port);
    // An unreachable target closes the client without counting it, so accepted() does not change.
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    // TCP_NODELAY lets small commands and replies go out at once instead of waiting to be
    // coalesced.
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The lock is held while the thread starts, so the relay's first lookup of `index` waits until
    // the entry is filled and `relay` assigned.
    const std::lock_guard lock(mutex);
    Connection& c = connections.emplace_back();
    c.client = client;
    c.server = server;
    // Copied at accept time, so turning cut_after_first_reply off later leaves this connection
    // cut.
    c.cut_after_reply = cutting_after_reply;
    const std::size_t index = connections.size() - 1;
    c.relay = std::thread([this, index] { relay(index); });
    changed.notify_all();
  }
}

void StallingProxy::State::relay(std::size_t index) {
  int client = -1;
  int server = -1;
  {
    const std::lock_guard lock(mutex);
    client = connections[index].client;
    server = connections[index].server;
  }
  std::array<char, 16384> buf;
  while (true) {
    bool held = false;
    {
      const std::lock_guard lock(mutex);
      held = connections[index].held;
    }
    // A held connection's replies stay in the kernel, unread.
    std::array<pollfd, 3> fds{{{client, POLLIN, 0}, {held ? -1 : server, POLLIN, 0},
                               {wake[0], POLLIN, 0}}};
    // hold() writes no wake byte, so the 100 ms timeout is what makes the loop re-read `held`; a
    // hold takes effect within about that time.
    if (::poll(fds.data(), fds.size(), 100) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      // End of stream or an error from the client ends both directions.
      if (n <= 0) break;
      if (!stalling_proxy_local::send_all(server, buf.data(), static_cast<std::size_t>(n))) break;
    }
    // Read again after the client's bytes were forwarded, so a hold() made meanwhile keeps the
    // server's data unread even though poll reported it.
    bool held_now = false;
    {
      const std::lock_guard lock(mutex);
      held_now = connections[index].held;
    }
    if (fds[1].revents != 0 && !held_now) {
      const ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (!stalling_proxy_local::send_all(client, buf.data(), static_cast<std::size_t>(n))) break;
      const std::lock_guard lock(mutex);
      connections[index].to_client += static_cast<std::size_t>(n);
      // Only the first chunk read from the server passes: a 7-byte "+PONG\r\n" read at once leaves
      // bytes_to_client at 7, but a reply split over two reads loses its second part.
      if (connections[index].cut_after_reply) break;
    }
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  // Marks the relay finished; open() no longer counts this connection.
  const std::lock_guard lock(mutex);
  connections[index].open = false;
  changed.notify_all();
}

StallingProxy::StallingProxy(std::uint16_t target_port) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.target_port = target_port;
  if (::pipe2(s.wake, O_CLOEXEC) != 0) throw std::runtime_error("StallingProxy: pipe failed");
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = stalling_proxy_local::loopback(0);
  socklen_t len = sizeof addr;
  if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listener, 64) != 0 ||
      ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("StallingProxy: cannot listen");
  }
  s.port = ntohs(addr.sin_port);
  // State sits behind a unique_ptr, so the captured reference stays valid for the thread's life.
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

// The wake byte is never read, so the acceptor and every relay see it on their next poll; joining
// the acceptor first means no connection or thread is added while the loop below walks the deque.
StallingProxy::~StallingProxy() {
  State& s = *state_;
  [[maybe_unused]] auto ignored = ::write(s.wake[1], "x", 1);
  s.acceptor.join();
  for (auto& c : s.connections) {
    c.relay.join();
    ::close(c.client);
    ::close(c.server);
  }
  ::close(s.listener);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
}

std::uint16_t StallingProxy::port() const { return state_->port; }

std::size_t StallingProxy::accepted() const {
  const std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

std::size_t StallingProxy::open() const {
  const std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& c : state_->connections) n += c.open ? 1 : 0;
  return n;
}

// An index not accepted yet gives 0 instead of throwing.
std::size_t StallingProxy::bytes_to_client(std::size_t index) const {
  const std::lock_guard lock(state_->mutex);
  return index < state_->connections.size() ? state_->connections[index].to_client : 0;
}

// An index out of range is ignored.
void StallingProxy::hold(std::size_t index) {
  const std::lock_guard lock(state_->mutex);
  if (index < state_->connections.size()) state_->connections[index].held = true;
}

std::size_t StallingProxy::refused() const {
  const std::lock_guard lock(state_->mutex);
  return state_->refused;
}

// The relay's next recv returns end of stream or an error, which ends it and sets `open` false.
void StallingProxy::cut(std::size_t index) {
  const std::lock_guard lock(state_->mutex);
  if (index >= state_->connections.size()) return;
  // The relay sees both ends finish and stops; the descriptors stay ours until the destructor.
  ::shutdown(state_->connections[index].client, SHUT_RDWR);
  ::shutdown(state_->connections[index].server, SHUT_RDWR);
}

void StallingProxy::refuse_new(bool on) {
  const std::lock_guard lock(state_->mutex);
  state_->refusing = on;
}

void StallingProxy::cut_after_first_reply(bool on) {
  const std::lock_guard lock(state_->mutex);
  state_->cutting_after_reply = on;
}

// The predicate is checked before any wait, so a count already reached returns true at once; false
// only after kGuard, 60 seconds.
bool StallingProxy::wait_for_accepted(std::size_t n) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, stalling_proxy_local::kGuard,
                                  [&] { return state_->connections.size() >= n; });
}

bool StallingProxy::wait_for_refused(std::size_t n) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, stalling_proxy_local::kGuard,
                                  [&] { return state_->refused >= n; });
}

}  // namespace kestro::testing_support
