/*
 * Listens on a loopback port the kernel chooses but never calls accept, so connections only sit in
 * the kernel's queue and no byte is ever answered. fill_backlog() connects to that port itself and
 * keeps each such socket until the destructor closes them, then the listener.
 */
#include "support/silent_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kestro::testing_support {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

// Any failed step closes the socket and throws; port 0 lets the kernel pick a free port, which
// getsockname reads back.
SilentListener::SilentListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("SilentListener: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(fd_);
}

// The connect completes once the kernel queues it, with nobody accepting; a throw leaves earlier
// fillers in place.
void SilentListener::fill_backlog() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port_);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("SilentListener: cannot fill the backlog");
  }
  fillers_.push_back(fd);
}

}  // namespace kestro::testing_support
