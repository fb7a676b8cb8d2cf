// Clients that try to tie the server up: hundreds of connections trickling a request head, a head
// that never ends, and an HTTP/2 client opening ten thousand streams at once. Each is held to
// its bounds while a normal client is still served.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/http/router.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"

namespace kestro::api {
namespace hostile_clients_test {
namespace {

using namespace std::chrono_literals;
using testing_support::Gate;
using testing_support::Protocol;

// A blocking loopback socket with a receive time-out, so a server that never answers fails the
// test instead of hanging it. Writes never raise SIGPIPE: a server that closed is an outcome.
class Socket {
 public:
  explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed (or reset) the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // No more bytes from this side; the server sees the end of the stream.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // Appends what arrives to `out`; 0 when the server closed or reset the connection, -1 when
  // nothing arrived within the time-out.
  ssize_t receive(std::string& out) {
    std::array<char, 64 * 1024> buf;
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) out.append(buf.data(), static_cast<std::size_t>(n));
    if (n < 0 && errno == ECONNRESET) return 0;
    return n;
  }

  std::string read_to_end() {
    std::string out;
    while (receive(out) > 0) {
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class HostileClients : public testing::Test {
 protected:
  HostileClients() : server_(build()) {}
  void TearDown() override { gate_.release_all(); }

  Handler build() {
    Router r;
    r.route("GET", "/ok", [](HttpRequest) -> app::Awaitable<HttpResponse> {
      co_return HttpResponse::with_body(200, "text/plain", "ok");
    });
    r.route("GET", "/hold", [this](HttpRequest) -> app::Awaitable<HttpResponse> {
      const int now = ++running_;
      int seen = most_running_.load();
      while (now > seen && !most_running_.compare_exchange_weak(seen, now)) {
      }
      ++started_;
      co_await gate_.wait();
      --running_;
      co_return HttpResponse::with_body(200, "text/plain", "held");
    });
    return std::move(r).into_handler();
  }

  void expect_normal_client_served() {
    auto client = testing_support::connect_client(Protocol::Http1, server_.port());
    const auto res = client->send({"GET", "/ok", {}, {}});
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "ok");
  }

  std::atomic<int> running_{0};
  std::atomic<int> most_running_{0};
  std::atomic<int> started_{0};
  Gate gate_;  // outlives the server, whose handlers wait on it
  testing_support::TestServer server_;
};

TEST_F(HostileClients, FiveHundredTricklingHeadsDoNotStopANormalClient) {
  constexpr std::string_view kHead = "GET /ok HTTP/1.1\r\nhost: slow.example\r\nx-pad: ";
  std::vector<std::unique_ptr<Socket>> slow;
  slow.reserve(500);
  for (int i = 0; i < 500; ++i) {
    slow.push_back(std::make_unique<Socket>(server_.port()));
    ASSERT_TRUE(slow.back()->connected()) << "connection " << i;
  }
  // Each round every slow connection sends one more byte of a head that never completes; the
  // normal client is served between rounds, with all 500 heads open.
  for (std::size_t round = 0; round < kHead.size(); ++round) {
    for (auto& s : slow) ASSERT_TRUE(s->send(kHead.substr(round, 1)));
    if (round % 8 == 0) expect_normal_client_served();
    std::this_thread::sleep_for(5ms);
  }
  expect_normal_client_served();
  // The trickling connections were only waiting: one that completes its head is answered.
  ASSERT_TRUE(slow.front()->send("x\r\nconnection: close\r\n\r\n"));
  const std::string answer = slow.front()->read_to_end();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 80);
}

TEST_F(HostileClients, AHeadPastItsLimitIsRefusedAndClosed) {
  // What one connection may make the server hold is bounded by the head limit (64 KiB): more
  // gets 431 and the connection ends, however slowly it came.
  Socket s(server_.port());
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.send("GET /ok HTTP/1.1\r\nhost: h\r\n"));
  const std::string line = "x-pad: " + std::string(1000, 'a') + "\r\n";
  std::string answer;
  for (int i = 0; i < 80 && s.send(line); ++i) {
  }
  s.finish_sending();
  answer += s.read_to_end();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 80);
  expect_normal_client_served();
}

// HTTP/2 frames by hand: the client below opens streams without waiting for anything.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string f;
  const auto length = static_cast<std::uint32_t>(payload.size());
  f += static_cast<char>(length >> 16);
  f += static_cast<char>(length >> 8);
  f += static_cast<char>(length);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>(stream >> 24);
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  f += payload;
  return f;
}

struct ServerFrames {
  int refused = 0;  // RST_STREAM with REFUSED_STREAM
  int resets = 0;   // RST_STREAM with any other code
  bool goaway = false;
  bool closed = false;  // the server ended the connection
};

// Reads the server's frames until `enough` says so, the server closes, or it goes quiet.
template <typename Enough>
ServerFrames read_frames(Socket& s, Enough enough) {
  ServerFrames seen;
  std::string in;
  std::size_t at = 0;
  while (!enough(seen)) {
    const ssize_t n = s.receive(in);
    if (n <= 0) {
      seen.closed = n == 0;
      break;
    }
    while (in.size() - at >= 9) {
      const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
      const std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
      if (in.size() - at < 9 + length) break;
      if (p[3] == 0x3 && length == 4) {
        (p[12] == 0x7 ? seen.refused : seen.resets) += 1;
      } else if (p[3] == 0x7) {
        seen.goaway = true;
      }
      at += 9 + length;
    }
  }
  return seen;
}

TEST_F(HostileClients, TenThousandHttp2StreamsAreHeldToTheStreamLimit) {
  constexpr int kStreams = 10'000;
  constexpr int kLimit = 200;  // the server's SETTINGS_MAX_CONCURRENT_STREAMS
  Socket s(server_.port());
  ASSERT_TRUE(s.connected());
  std::string flood = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, "");
  // GET /hold, END_STREAM | END_HEADERS: :method GET, :scheme http, :path literal "/hold".
  const std::string block = std::string("\x82\x86\x04\x05/hold", 8);
  for (int i = 0; i < kStreams; ++i) {
    flood += frame(0x1, 0x5, static_cast<std::uint32_t>(2 * i + 1), block);
  }
  (void)s.send(flood);  // the server may close before it has read it all

  // Every stream past the limit is refused, or the whole connection is ended.
  const ServerFrames seen = read_frames(s, [](const ServerFrames& f) {
    return f.goaway || f.refused >= kStreams - kLimit;
  });
  EXPECT_TRUE(seen.goaway || seen.closed || seen.refused == kStreams - kLimit)
      << "refused " << seen.refused << ", reset " << seen.resets;
  // The held requests stay within the limit; until the gate opens none of them ends.
  EXPECT_LE(most_running_.load(), kLimit);
  EXPECT_LE(started_.load(), kLimit);
  expect_normal_client_served();
  gate_.release_all();
}

}  // namespace
}  // namespace hostile_clients_test
}  // namespace kestro::api
