// The baseline of http_bench.sh: the smallest keep-alive Beast server answering GET /health with
// the same body, on the same threading (one io_context, N threads, a strand per connection).
// Usage: minimal_beast_server PORT THREADS

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Wrapping use_awaitable in as_tuple makes errors come back as the first tuple element instead of
// thrown exceptions, so session and listen test ec themselves and never let a socket error escape
// a coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Serves one connection until it fails or the client asks to close; the buffer lives outside the
// loop so that bytes read past one request stay there for the next async_read.
asio::awaitable<void> session(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  while (true) {
    http::request<http::string_body> req;
    // A client closing the connection shows up here as an error, which ends the loop, and the
    // socket is destroyed with the coroutine frame.
    auto [ec, n] = co_await http::async_read(socket, buffer, req, use_tuple);
    if (ec) break;
    http::response<http::string_body> res;
    res.version(req.version());
    if (req.method() == http::verb::get && req.target() == "/health") {
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"status":"alive"})";
    } else {
      res.result(http::status::not_found);
    }
    // Mirrors the client's choice: an HTTP/1.1 request keeps the connection unless it says close,
    // and an HTTP/1.0 one closes unless it asks to keep alive.
    res.keep_alive(req.keep_alive());
    // Sets Content-Length (0 for the empty 404), which the client needs to find where the response
    // ends on a kept-alive connection.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, res, use_tuple);
    if (wec || !req.keep_alive()) break;
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor, asio::io_context& ioc) {
  while (true) {
    // Each accepted socket gets a fresh strand as its executor, so the handlers of one session
    // never run at once even though several threads run ioc.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), use_tuple);
    if (ec) continue;
    // Disables Nagle's algorithm so the small response is not held back waiting for more data.
    socket.set_option(tcp::no_delay(true));
    tcp::socket s(std::move(socket));
    // The executor is read before s is moved into session, because s is empty after the move.
    auto ex = s.get_executor();
    asio::co_spawn(ex, session(std::move(s)), asio::detached);  // benchmark only: no owner
  }
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and port 0 lets the system pick any free port.
  const unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 8081;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  asio::io_context ioc(threads);
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), port});
  asio::co_spawn(ioc, listen(acceptor, ioc), asio::detached);
  std::vector<std::thread> pool;
  // Starts threads minus one extra runners because the main thread runs ioc too; for example,
  // THREADS 4 gives three pool threads plus main.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
}
