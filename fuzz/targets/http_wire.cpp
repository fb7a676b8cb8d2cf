// Raw bytes from a client, through our server's own connection code on a loopback socket: the
// HTTP/1.1 head and body framing with our limits, and the HTTP/2 session fed frames after the
// preface. An odd first byte puts the HTTP/2 preface before the rest. The routes read bodies
// with a small limit and stream an answer, so the fuzzer reaches both directions. Whatever the
// bytes, the server answers HTTP or closes, and keeps serving the next connection.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/http_server.hpp"
#include "api/http/router.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kestro::api;
namespace asio = boost::asio;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

kestro::app::Awaitable<HttpResponse> echo_size(HttpRequest req) {
  auto body = co_await req.read_body(1024);
  if (!body) co_return HttpResponse::empty(body.error() == BodyError::TooLarge ? 413 : 400);
  co_return HttpResponse::with_body(200, "text/plain", std::to_string(body->size()));
}

kestro::app::Awaitable<HttpResponse> two_events(HttpRequest) {
  co_return HttpResponse::event_stream([](BodyWriter& w) -> kestro::app::Awaitable<void> {
    if (co_await w.write("data: 1\n\n")) (void)co_await w.write("data: 2\n\n");
  });
}

kestro::app::Awaitable<void> never(asio::any_io_executor ex) {
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// One server for the whole run, on two threads of its own.
struct Served {
  Served() : guard(asio::make_work_guard(ioc)) {
    Router r;
    r.route("POST", "/size", &echo_size);
    r.route("GET", "/events", &two_events);
    r.route("GET", "/", [](HttpRequest) -> kestro::app::Awaitable<HttpResponse> {
      co_return HttpResponse::with_body(200, "text/plain", "ok");
    });
    auto addr = kestro::domain::SocketAddress::parse("127.0.0.1:0");
    auto bound = HttpServer::bind(ioc.get_executor(), *addr, std::move(r).into_handler());
    if (!bound) kestro::fuzz::fail("the server binds");
    server = std::make_unique<HttpServer>(std::move(*bound));
    port = server->local_address().port;
    asio::co_spawn(ioc, server->serve(never(ioc.get_executor())), asio::detached);
    for (auto& t : threads) t = std::thread([this] { ioc.run(); });
    for (auto& t : threads) t.detach();  // lives until the process ends
  }
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
  std::array<std::thread, 2> threads;
};

// Sends `bytes`, half-closes, and reads until the server closes. Empty when the connection
// could not be made.
std::string round_trip(std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server closed early: what it answered is still read
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::array<char, 16 * 1024> buf;
    while (true) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        kestro::fuzz::check(n == 0 || errno != EAGAIN, "the server ends the connection");
        break;
      }
      reply.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestro::fuzz::check;
  if (size == 0) return 0;
  static Served* served = new Served();
  std::string bytes;
  if (data[0] & 1) bytes = kPreface;
  bytes.append(kestro::fuzz::as_text(data + 1, size - 1));
  const std::string reply = round_trip(served->port, bytes);
  if (!(data[0] & 1) && !reply.empty() && !bytes.starts_with(kPreface)) {
    check(reply.starts_with("HTTP/1."), "an HTTP/1 client gets HTTP/1 answers");
  }
  // The server still serves a well-formed request afterwards.
  if (data[0] == 0xff) {
    check(round_trip(served->port, "GET / HTTP/1.1\r\nhost: h\r\nconnection: close\r\n\r\n")
              .starts_with("HTTP/1.1 200"),
          "the server keeps serving");
  }
  return 0;
}
