// HTTP/1.1: keep-alive, request bodies read when the handler asks (with the "100 Continue"
// answer then), full and chunked streamed responses. Beast parses requests; responses are
// written by hand, head and body in one gathered write, since the head is a few lines we already
// hold as text.

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/http/detail/connection_common.hpp"
#include "api/http/detail/server_connection.hpp"
#include "logging/log.hpp"

namespace kestro::api::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace http1_connection_local {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
// What a client may send ahead while its event stream runs before we stop reading it.
constexpr std::size_t kWatchLimit = 64 * 1024;
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
// An unread request body up to this size is skipped to keep the connection; a longer one closes
// it.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// Closing while the client still sends a body we did not read makes the kernel reset the
// connection, which can destroy our answer in the client's buffers: we read and drop up to this
// much after answering, until the client stops.
constexpr std::uint64_t kLingerLimit = 64 * 1024 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n"
    "\r\n";

using Parser = http::request_parser<http::string_body>;

// The state of one request that its body source shares with the connection loop; it exists only
// for requests with a body.
struct Exchange {
  ServerConnection& conn;
  beast::flat_buffer& buffer;
  Parser& parser;
  bool expect_continue = false;
  bool continue_sent = false;
  bool broken = false;  // the body stream is out of step: the connection cannot go on
  bool alive = true;    // false once the connection has moved on to the next request
};

class Http1Body final : public BodySource {
 public:
  explicit Http1Body(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}

  app::Awaitable<std::expected<std::string, BodyError>> read_all(std::size_t limit) override {
    Exchange& ex = *ex_;
    if (!ex.alive || ex.broken) co_return std::unexpected(BodyError::ReadFailed);
    if (ex.parser.is_done()) co_return std::move(ex.parser.get().body());
    if (auto length = ex.parser.content_length(); length && *length > limit) {
      co_return std::unexpected(BodyError::TooLarge);  // unread: the loop closes or drains
    }
    if (ex.expect_continue && !ex.continue_sent) {
      ex.continue_sent = true;
      auto [ec, n] =
          co_await asio::async_write(ex.conn.socket, asio::buffer(kContinue), use_tuple);
      if (ec) {
        ex.broken = true;
        co_return std::unexpected(BodyError::ReadFailed);
      }
    }
    ex.parser.body_limit(limit);  // counts chunked bodies; a known length was checked above
    auto [ec, n] = co_await http::async_read(ex.conn.socket, ex.buffer, ex.parser, use_tuple);
    if (ec) {
      ex.broken = true;
      if (ec == http::error::body_limit) co_return std::unexpected(BodyError::TooLarge);
      co_return std::unexpected(BodyError::ReadFailed);
    }
    co_return std::move(ex.parser.get().body());
  }

 private:
  std::shared_ptr<Exchange> ex_;
};

void append_decimal(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// "HTTP/1.1 200 OK\r\n", the handler's headers, date and framing, and the blank line.
// `content_length` is nullopt for a chunked (or, on HTTP/1.0, close-delimited) body.
std::string response_head(const HttpResponse& res, unsigned version, bool keep_alive,
                          std::optional<std::uint64_t> content_length, bool chunked) {
  std::string head;
  head.reserve(256);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_decimal(head, res.status);
  head += ' ';
  const auto status = http::int_to_status(res.status);
  if (status != http::status::unknown) {
    const auto reason = http::obsolete_reason(status);
    head.append(reason.data(), reason.size());
  }
  head += "\r\n";
  bool has_date = false;
  for (const auto& [name, value] : res.headers.fields()) {
    if (is_connection_managed_field(name)) continue;
    if (!is_valid_header_name(name) || !is_valid_header_value(value)) {
      logging::debug("http.server", "response header dropped", {{"name", name}});
      continue;
    }
    has_date = has_date || equals_ignore_case(name, "date");
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!has_date) {
    head += "date: ";
    head += http_date_now();
    head += "\r\n";
  }
  if (content_length) {
    head += "content-length: ";
    append_decimal(head, *content_length);
    head += "\r\n";
  } else if (chunked) {
    head += "transfer-encoding: chunked\r\n";
  }
  if (version == 10 && keep_alive) head += "connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) head += "connection: close\r\n";
  head += "\r\n";
  return head;
}

class Http1Writer final : public BodyWriter {
 public:
  Http1Writer(ServerConnection& conn, bool chunked) : conn_(conn), chunked_(chunked) {}

  app::Awaitable<bool> write(std::string chunk) override {
    if (failed_) co_return false;
    if (chunk.empty()) co_return true;  // an empty chunk would end the body
    boost::system::error_code ec;
    if (chunked_) {
      char size[20];
      const auto [end, sec] = std::to_chars(size, size + sizeof size - 2, chunk.size(), 16);
      char* tail = end;
      *tail++ = '\r';
      *tail++ = '\n';
      const std::array<asio::const_buffer, 3> parts = {
          asio::buffer(size, static_cast<std::size_t>(tail - size)), asio::buffer(chunk),
          asio::buffer("\r\n", 2)};
      auto [wec, n] = co_await asio::async_write(conn_.socket, parts, use_tuple);
      ec = wec;
    } else {
      auto [wec, n] = co_await asio::async_write(conn_.socket, asio::buffer(chunk), use_tuple);
      ec = wec;
    }
    if (ec) failed_ = true;
    co_return !failed_;
  }

  bool failed() const { return failed_; }

 private:
  ServerConnection& conn_;
  bool chunked_;
  bool failed_ = false;
};

HttpRequest to_request(const http::request<http::string_body>& msg, const ServerConnection& conn) {
  HttpRequest req(std::string(msg.method_string()), origin_form(msg.target()));
  req.set_version(msg.version() == 10 ? HttpVersion::Http10 : HttpVersion::Http11);
  req.set_peer(conn.peer);
  for (const auto& field : msg) {
    req.headers().append(std::string(field.name_string()), std::string(field.value()));
  }
  return req;
}

// A request the parser refused (as opposed to a connection that ended part-way).
bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

struct WriteOutcome {
  bool written = false;    // the whole response went out
  bool keep_open = false;  // and the connection may carry another request
};

// Reads what the client sends while a streamed body goes out: its end (EOF or a reset) means it
// went away, and sets `ended`. Bytes of a next request are kept in `buffer` for the parser; past
// a bound, reading stops and only the writes can tell.
asio::awaitable<void> watch_client(ServerConnection& conn, beast::flat_buffer& buffer,
                                   bool& ended) {
  while (buffer.size() < kWatchLimit) {
    auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(kReadChunk), use_tuple);
    if (ec) {
      ended = ec != asio::error::operation_aborted;
      co_return;
    }
    buffer.commit(n);
  }
  asio::steady_timer never(conn.strand, asio::steady_timer::time_point::max());
  auto [ec] = co_await never.async_wait(use_tuple);
  (void)ec;  // only ever cancelled, once the body is done
}

asio::awaitable<WriteOutcome> write_response(ServerConnection& conn, HttpResponse res,
                                             unsigned version, bool head_request,
                                             bool keep_alive, beast::flat_buffer* watch_buffer) {
  if (auto* producer = std::get_if<StreamProducer>(&res.body)) {
    // HTTP/1.0 has no chunked coding: the body then ends when the connection closes.
    const bool chunked = version != 10;
    const bool keep = keep_alive && chunked;
    const std::string head = response_head(res, version, keep, std::nullopt, chunked);
    auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(head), use_tuple);
    if (ec) co_return WriteOutcome{};
    if (head_request) co_return WriteOutcome{true, keep};
    Http1Writer writer(conn, chunked);
    // The client's end can arrive just as the stream finishes. The connection then closes after
    // the response: a read after the end may never complete, as the socket signals it only once.
    bool client_ended = false;
    if (watch_buffer) {
      const bool gone = co_await run_producer_watched(
          *producer, writer, watch_client(conn, *watch_buffer, client_ended));
      if (gone) co_return WriteOutcome{};
    } else {
      co_await run_producer(*producer, writer);
    }
    if (writer.failed()) co_return WriteOutcome{};
    if (!chunked) co_return WriteOutcome{true, false};
    auto [lec, ln] = co_await asio::async_write(conn.socket, asio::buffer("0\r\n\r\n", 5), use_tuple);
    co_return WriteOutcome{!lec, !lec && keep && !client_ended};
  }
  const std::string& body = std::get<std::string>(res.body);
  const bool bodyless = is_bodyless_status(res.status);
  const std::optional<std::uint64_t> length =
      bodyless ? std::nullopt : std::optional<std::uint64_t>(body.size());
  const std::string head = response_head(res, version, keep_alive, length, false);
  const bool send_body = !head_request && !bodyless && !body.empty();
  const std::array<asio::const_buffer, 2> parts = {
      asio::buffer(head), send_body ? asio::buffer(body) : asio::const_buffer()};
  auto [ec, n] = co_await asio::async_write(conn.socket, parts, use_tuple);
  co_return WriteOutcome{!ec, !ec && keep_alive};
}

// Skips a small unread body so the next request can be parsed; false when it is too long.
asio::awaitable<bool> drain_body(ServerConnection& conn, beast::flat_buffer& buffer,
                                 Parser& parser) {
  if (auto length = parser.content_length(); length && *length > kDrainLimit) co_return false;
  parser.body_limit(kDrainLimit);
  auto [ec, n] = co_await http::async_read(conn.socket, buffer, parser, use_tuple);
  co_return !ec;
}

asio::awaitable<void> linger_close(ServerConnection& conn) {
  boost::system::error_code ec;
  conn.socket.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) co_return;
  std::array<char, 16 * 1024> sink;
  std::uint64_t dropped = 0;
  while (dropped < kLingerLimit) {
    auto [rec, n] = co_await conn.socket.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
    dropped += n;
  }
}

// Parses the request head: from the bytes already buffered when they hold all of it (the usual
// case), reading more only when they do not.
asio::awaitable<boost::system::error_code> read_head(ServerConnection& conn,
                                                     beast::flat_buffer& buffer, Parser& parser) {
  boost::system::error_code ec;
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (parser.is_header_done()) co_return boost::system::error_code{};
  if (ec && ec != http::error::need_more) co_return ec;
  auto [rec, n] = co_await http::async_read_header(conn.socket, buffer, parser, use_tuple);
  co_return rec;
}

}  // namespace
}  // namespace http1_connection_local

app::Awaitable<void> serve_http1(std::shared_ptr<ServerConnection> conn, std::string received) {
  beast::flat_buffer buffer;
  if (!received.empty()) {
    auto space = buffer.prepare(received.size());
    std::memcpy(space.data(), received.data(), received.size());
    buffer.commit(received.size());
  }
  std::optional<http1_connection_local::Parser> parser;
  bool unread_input = false;  // the client may still be sending when we close
  while (!conn->draining) {
    if (buffer.size() == 0) {
      conn->idle = true;
      auto [ec, n] = co_await conn->socket.async_read_some(
          buffer.prepare(http1_connection_local::kReadChunk), http1_connection_local::use_tuple);
      conn->idle = false;
      if (ec) break;  // client gone, or closed as idle by the shutdown
      buffer.commit(n);
    }
    parser.emplace();
    parser->header_limit(http1_connection_local::kMaxHeaderBytes);
    parser->body_limit(boost::none);  // each reader sets its own limit
    const boost::system::error_code ec =
        co_await http1_connection_local::read_head(*conn, buffer, *parser);
    if (ec) {
      if (http1_connection_local::is_parse_error(ec)) {
        const std::string_view answer = ec == http::error::header_limit
                                            ? http1_connection_local::kHeaderTooLarge
                                            : http1_connection_local::kBadRequest;
        auto [wec, wn] = co_await asio::async_write(conn->socket, asio::buffer(answer),
                                                    http1_connection_local::use_tuple);
        (void)wec;  // closing either way
        unread_input = true;
      }
      break;
    }
    const auto& msg = parser->get();
    const unsigned version = msg.version();
    const bool head_request = msg.method() == http::verb::head;
    const bool wants_keep_alive = msg.keep_alive();
    HttpRequest req = http1_connection_local::to_request(msg, *conn);
    std::shared_ptr<http1_connection_local::Exchange> exchange;
    if (!parser->is_done()) {
      exchange = std::make_shared<http1_connection_local::Exchange>(
          http1_connection_local::Exchange{*conn, buffer, *parser});
      exchange->expect_continue =
          version == 11 && beast::iequals(msg[http::field::expect], "100-continue");
      req.set_body_source(std::make_unique<http1_connection_local::Http1Body>(exchange));
    }

    HttpResponse res = co_await call_handler(conn->handler, std::move(req));

    // A body the client still holds back (100-continue not sent) or that broke off leaves the
    // stream out of step; the connection then ends with this response.
    const bool broken = exchange && exchange->broken;
    const bool held_back = exchange && !parser->is_done() && exchange->expect_continue &&
                           !exchange->continue_sent;
    const bool keep_alive = wants_keep_alive && !conn->draining && !broken && !held_back;
    // A client whose request was read whole is watched while a streamed body goes out.
    beast::flat_buffer* watch = parser->is_done() ? &buffer : nullptr;
    const http1_connection_local::WriteOutcome outcome =
        co_await http1_connection_local::write_response(*conn, std::move(res), version,
                                                        head_request, keep_alive, watch);
    if (exchange) exchange->alive = false;
    if (!outcome.written) break;  // the client is gone
    bool keep_open = outcome.keep_open;
    if (keep_open && !parser->is_done()) {
      const bool drained = co_await http1_connection_local::drain_body(*conn, buffer, *parser);
      keep_open = drained;
    }
    if (!keep_open) {
      unread_input = !parser->is_done() || broken;
      break;
    }
  }
  if (unread_input) co_await http1_connection_local::linger_close(*conn);
}

}  // namespace kestro::api::detail
