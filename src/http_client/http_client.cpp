/*
 * Sends HTTP/1.1 POST requests over plain TCP or TLS with Boost.Asio coroutines, and parses the
 * answers with Beast. post parses the URL and builds the request head, then takes a pooled
 * connection for the origin or resolves and connects a new one. It writes head and body, reads the
 * response head, and hands the connection to an HttpResponse, which streams the body in chunks.
 * When the response is finished or destroyed, its connection goes back to the idle pool only if
 * the answer was parsed to its end, keeps alive and was never broken. Impl is shared by the client
 * and every live response, and its mutex guards the idle pool.
 */
#include "http_client/http_client.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace kestro::http_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace http_client_local {
namespace {

// Awaiting with this token yields (error_code, result) tuples instead of throwing, so each step
// checks the error itself.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// Thirty 365-day years: the deadline of a time limit too large for the clock.
constexpr std::chrono::seconds kFarFuture{946'080'000};
// give_back trims every origin's idle list at most once per this interval; otherwise it trims only
// the list it returns a connection to.
constexpr std::chrono::seconds kSweepEvery{5};
// Size of each response's body buffer, so read_some hands out at most this many bytes per call.
constexpr std::size_t kReadChunk = 16 * 1024;
// A response head larger than this makes read_head fail, and post returns an error.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// HTTP token characters for field names: "x-sig" passes, while "x sig" and "x:sig" fail.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

HttpError error_of(HttpErrorKind kind) { return HttpError{kind}; }

// Only a Beast timeout, raised by the deadline set with expires_at, becomes Timeout; refused
// connections, resets and TLS failures all become Other.
HttpError transport_error(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return error_of(HttpErrorKind::Timeout);
  return error_of(HttpErrorKind::Other);
}

// Overwrites a buffer that held header values before it is freed.
struct WipedString {
  std::string text;
  ~WipedString() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace
}  // namespace http_client_local

// ---- connections and their pool ----

struct Connection {
  // Pool key built by post from scheme, host, port and any pinned addresses.
  std::string origin;
  // connect sets exactly one of plain and tls, according to the URL's scheme.
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  // Bytes read from the socket that the parser has not consumed yet; it outlives one response, so
  // leftover bytes make the connection unusable.
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};

  // The TCP stream itself, or the one under TLS, used for deadlines and raw socket access.
  beast::tcp_stream& tcp_layer() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // True when the peer closed, reset, or sent bytes nobody asked for while the connection idled.
  bool unusable() {
    if (buffer.size() != 0) return true;
    auto& socket = tcp_layer().socket();
    if (!socket.is_open()) return true;
    char byte = 0;
    // Non-blocking peek: 1 means unsolicited data and 0 an orderly close, both unusable; -1 with
    // EAGAIN or EWOULDBLOCK means the socket is open and quiet.
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
};

// Pool state shared by the client and its responses; each origin's idle list is a stack with the
// most recently returned connection at the back.
struct HttpClient::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  // Configured once in create and used by every TLS connection this client opens.
  ssl::context tls_context{ssl::context::tls_client};
  mutable std::mutex mu;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  Clock::time_point last_sweep = Clock::now();

  // A connection that fails the probe is destroyed, which closes its socket, and the next idle one
  // is tried, until a live one is found or none remain.
  std::unique_ptr<Connection> take(const std::string& origin) {
    for (;;) {
      auto conn = take_fresh(origin);
      // The liveness probe is a system call: made outside the lock, so that concurrent calls
      // do not queue behind it.
      if (!conn || !conn->unusable()) return conn;
    }
  }

  std::unique_ptr<Connection> take_fresh(const std::string& origin) {
    std::lock_guard lock(mu);
    auto it = idle.find(origin);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    const auto now = Clock::now();
    while (!list.empty()) {
      auto conn = std::move(list.back());
      list.pop_back();
      // Connections idle longer than idle_keep are skipped and destroyed as the search goes on.
      if (now - conn->idle_since > options.idle_keep) continue;
      return conn;
    }
    return nullptr;
  }

  // give_back appends with rising idle_since, so stale entries sit at the front; with ages 40s,
  // 20s and 3s and idle_keep 30s, only the first is erased.
  void drop_stale(std::vector<std::unique_ptr<Connection>>& list, Clock::time_point now) {
    std::size_t stale = 0;
    while (stale < list.size() && now - list[stale]->idle_since > options.idle_keep) ++stale;
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(stale));
  }

  void give_back(std::unique_ptr<Connection> conn) {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    if (now - last_sweep > http_client_local::kSweepEvery) {
      for (auto& [origin, list] : idle) drop_stale(list, now);
      last_sweep = now;
    }
    // Creates an empty list for a new origin; keys stay in the map when their lists empty.
    auto& list = idle[conn->origin];
    drop_stale(list, now);
    // With max_idle_per_origin 0 this is always true, so nothing is ever pooled.
    if (list.size() >= options.max_idle_per_origin) return;  // closes it
    conn->idle_since = now;
    list.push_back(std::move(conn));
  }
};

// ---- the response ----

struct HttpResponse::State {
  // Keeps Impl alive, so finish can return the connection even after the HttpClient itself is
  // gone.
  std::shared_ptr<HttpClient::Impl> client;
  // Null after a read error, discard or finish.
  std::unique_ptr<Connection> conn;
  // buffer_body makes the parser write body bytes straight into chunk instead of accumulating
  // them.
  http::response_parser<http::buffer_body> parser;
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(http_client_local::kReadChunk);
  bool broken = false;  // failed, timed out, oversize or discarded: never pooled
};

// post builds a response only after the head was read, so the status is already parsed.
HttpResponse::HttpResponse(std::unique_ptr<State> state) : state_(std::move(state)) {
  status_ = static_cast<std::uint16_t>(state_->parser.get().result_int());
}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
// The response being overwritten is finished first, so its connection is pooled or closed before
// the other's state replaces it.
HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    finish();
    state_ = std::move(other.state_);
    status_ = other.status_;
  }
  return *this;
}
HttpResponse::~HttpResponse() { finish(); }

void HttpResponse::finish() {
  if (!state_ || !state_->conn) return;
  auto& s = *state_;
  // The end of an answer whose caller stopped early (a stream after its terminator event) is
  // often already received: parse it without waiting, so the connection can still be reused.
  while (!s.broken && !s.parser.is_done() && s.conn->buffer.size() != 0) {
    auto& body = s.parser.get().body();
    body.data = s.chunk.get();
    body.size = http_client_local::kReadChunk;
    body.more = true;
    boost::system::error_code ec;
    const std::size_t n = s.parser.put(s.conn->buffer.data(), ec);
    s.conn->buffer.consume(n);
    if (s.parser.get().body().size != http_client_local::kReadChunk)
      s.broken = true;  // unread data: not reusable
    // Stops when put consumes nothing, because the parser needs more than is buffered, or on a
    // real error; need_buffer only means chunk filled up. If the buffer holds just a chunked
    // body's final "0\r\n\r\n", put consumes it with no body bytes, and the connection can go
    // back.
    if (n == 0 || (ec && ec != http::error::need_buffer)) break;
  }
  if (!s.broken && s.parser.is_done() && s.parser.get().keep_alive()) {
    s.client->give_back(std::move(s.conn));
  }
  // Closes the connection when it was not handed back; after give_back it is already empty.
  s.conn.reset();
}

// Closes the connection at once; a later finish then finds no connection and does nothing.
void HttpResponse::discard() {
  if (!state_) return;
  state_->broken = true;
  state_->conn.reset();
}

// Beast's lookup ignores name case; the view points into the parser's storage and is valid while
// the response lives.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  const auto& fields = state_->parser.get();
  auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

namespace http_client_local {
namespace {

template <typename Stream>
asio::awaitable<boost::system::error_code> read_some_body(
    Stream& stream, beast::flat_buffer& buffer, http::response_parser<http::buffer_body>& parser) {
  auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kToken);
  (void)n;
  co_return ec;
}

}  // namespace
}  // namespace http_client_local

// The view points into chunk and stays valid only until the next call; nullopt marks the end. The
// loop repeats because a read can advance the parser without body bytes, such as over chunk-size
// lines.
auto HttpResponse::read_some(Clock::time_point deadline)
    -> app::Awaitable<std::expected<std::optional<std::string_view>, HttpError>> {
  auto& s = *state_;
  while (true) {
    // The connection stays with the response until it is dropped, so a caller may still
    // discard it after the end (a cancelled call).
    if (s.parser.is_done()) co_return std::nullopt;
    if (!s.conn) co_return std::unexpected(http_client_local::error_of(HttpErrorKind::Other));
    auto& body = s.parser.get().body();
    body.data = s.chunk.get();
    body.size = http_client_local::kReadChunk;
    body.more = true;
    // Applies to this read alone, so each call may pass its own deadline.
    s.conn->tcp_layer().expires_at(deadline);
    boost::system::error_code ec;
    if (s.conn->tls) {
      ec = co_await http_client_local::read_some_body(*s.conn->tls, s.conn->buffer, s.parser);
    } else {
      ec = co_await http_client_local::read_some_body(*s.conn->plain, s.conn->buffer, s.parser);
    }
    // need_buffer only says chunk is full, which is the normal result of a large read.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      s.broken = true;
      s.conn.reset();
      co_return std::unexpected(http_client_local::transport_error(ec));
    }
    // Bytes delivered are the chunk's size minus the space left: 16384 - 12288 gives 4096.
    const std::size_t n = http_client_local::kReadChunk - s.parser.get().body().size;
    if (n != 0) co_return std::string_view(s.chunk.get(), n);
  }
}

// A declared Content-Length over the limit fails before any read; otherwise pieces are counted as
// they arrive. With limit 1000 and pieces of 600 and 500, the second fails and no partial body is
// returned.
auto HttpResponse::read_body(std::size_t limit, Clock::time_point deadline)
    -> app::Awaitable<std::expected<std::string, HttpError>> {
  auto& s = *state_;
  std::string body;
  if (auto length = s.parser.content_length()) {
    if (*length > limit) {
      // The rest of the body stays unread on the socket, so the connection is closed rather than
      // pooled.
      discard();
      co_return std::unexpected(http_client_local::error_of(HttpErrorKind::BodyTooLarge));
    }
    body.reserve(static_cast<std::size_t>(*length));
  }
  while (true) {
    auto piece = co_await read_some(deadline);
    // read_some has already dropped the connection on this error.
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) co_return body;
    if (body.size() + (*piece)->size() > limit) {
      discard();
      co_return std::unexpected(http_client_local::error_of(HttpErrorKind::BodyTooLarge));
    }
    body.append(**piece);
  }
}

// ---- the client ----

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(Options options) {
  // Any failed step returns a message, and no client is created.
  auto impl = std::make_shared<Impl>(std::move(options));
  auto& ctx = impl->tls_context;
  // Refuses SSLv2 through TLS 1.1 by option, and again through the minimum protocol version below.
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1) {
    return std::unexpected("TLS 1.2 mínimo no aplicable");
  }
  boost::system::error_code ec;
  if (impl->options.system_roots) {
    ctx.set_default_verify_paths(ec);
    if (ec) return std::unexpected("raíces TLS del sistema: " + ec.message());
  }
  if (impl->options.extra_root_pem) {
    ctx.add_certificate_authority(asio::buffer(*impl->options.extra_root_pem), ec);
    if (ec) return std::unexpected("raíz TLS adicional: " + ec.message());
  }
  // Handshakes fail unless the peer's chain verifies against the loaded roots; connect adds the
  // host name check for each connection.
  ctx.set_verify_mode(ssl::verify_peer);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

// The count can include expired connections that no sweep has removed yet.
std::size_t HttpClient::idle_connections() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [origin, list] : impl_->idle) n += list.size();
  return n;
}

// The pooled connections move into a local map under the lock and are destroyed when it leaves
// scope, so socket closes happen after the mutex is released.
void HttpClient::close_idle() {
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> closing;
  {
    std::lock_guard lock(impl_->mu);
    closing.swap(impl_->idle);
  }
}

namespace http_client_local {
namespace {

using namespace asio::experimental::awaitable_operators;

// Pinned addresses skip DNS but keep the host name for the results, and a literal host needs no
// lookup; other hosts race a DNS lookup against the deadline. One unparsable pinned address fails
// the whole request as InvalidUrl.
asio::awaitable<std::expected<tcp::resolver::results_type, HttpError>> resolve(
    const Url& url, const std::vector<std::string>& pinned, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  if (!pinned.empty()) {
    std::vector<tcp::endpoint> endpoints;
    for (const auto& text : pinned) {
      boost::system::error_code ec;
      const auto address = asio::ip::make_address(text, ec);
      if (ec) co_return std::unexpected(error_of(HttpErrorKind::InvalidUrl));
      endpoints.emplace_back(address, url.port);
    }
    co_return tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), url.host,
                                                  std::to_string(url.port));
  }
  boost::system::error_code address_error;
  const auto address = asio::ip::make_address(url.host, address_error);
  if (!address_error) {
    co_return tcp::resolver::results_type::create(tcp::endpoint(address, url.port), url.host,
                                                  std::to_string(url.port));
  }
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (resolver.async_resolve(url.host, std::to_string(url.port), kToken) ||
                           timer.async_wait(kToken));
  // The || operator cancels the slower operation, so index 1 means the timer fired first.
  if (outcome.index() == 1) co_return std::unexpected(error_of(HttpErrorKind::Timeout));
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return std::unexpected(error_of(HttpErrorKind::Other));
  co_return results;
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> connect(
    HttpClient::Impl& impl, const Url& url, const std::vector<std::string>& pinned,
    std::string origin, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto endpoints = co_await resolve(url, pinned, deadline);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  auto conn = std::make_unique<Connection>();
  conn->origin = std::move(origin);
  if (url.tls) {
    conn->tls.emplace(executor, impl.tls_context);
  } else {
    conn->plain.emplace(executor);
  }
  auto& layer = conn->tcp_layer();
  layer.expires_at(deadline);
  // Tries the endpoints in order until one connects or the deadline passes; the same TCP deadline
  // also bounds the TLS handshake.
  auto [ec, endpoint] = co_await layer.async_connect(*endpoints, kToken);
  (void)endpoint;
  if (ec) co_return std::unexpected(transport_error(ec));
  layer.socket().set_option(tcp::no_delay(true), ec);
  if (url.tls) {
    boost::system::error_code ip_error;
    asio::ip::make_address(url.host, ip_error);
    // SNI only for names: a literal address is not a valid server name.
    if (ip_error && SSL_set_tlsext_host_name(conn->tls->native_handle(), url.host.c_str()) != 1) {
      co_return std::unexpected(error_of(HttpErrorKind::Other));
    }
    // Checks the certificate against url.host, for names and literal addresses alike.
    conn->tls->set_verify_callback(ssl::host_name_verification(url.host));
    auto [hs_error] = co_await conn->tls->async_handshake(ssl::stream_base::client, kToken);
    if (hs_error) co_return std::unexpected(transport_error(hs_error));
  }
  co_return conn;
}

template <typename Stream>
asio::awaitable<boost::system::error_code> send_request(Stream& stream, std::string_view head,
                                                        std::string_view body) {
  // Head and body go out as one gathered write, with no copy into a single buffer.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                                  asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await asio::async_write(stream, buffers, kToken);
  (void)n;
  co_return ec;
}

template <typename Stream>
asio::awaitable<boost::system::error_code> read_head(
    Stream& stream, beast::flat_buffer& buffer, http::response_parser<http::buffer_body>& parser) {
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kToken);
  (void)n;
  co_return ec;
}

// parse_url strips brackets from IPv6 hosts, so they are put back here. Host "::1" on port 8443
// over http gives "[::1]:8443", and an https host on 443 gets no port.
void append_host(std::string& out, const Url& url) {
  const bool ipv6 = url.host.find(':') != std::string::npos;
  if (ipv6) out += '[';
  out += url.host;
  if (ipv6) out += ']';
  if (url.port != (url.tls ? 443 : 80)) {
    out += ':';
    out += std::to_string(url.port);
  }
}

}  // namespace
}  // namespace http_client_local

auto HttpClient::post(HttpRequest request, Clock::time_point deadline)
    -> app::Awaitable<std::expected<HttpResponse, HttpError>> {
  auto url = parse_url(request.url);
  if (!url) co_return std::unexpected(http_client_local::error_of(HttpErrorKind::InvalidUrl));
  // The head carries header values such as signatures, so it is wiped when post returns.
  http_client_local::WipedString head;
  head.text.reserve(256);
  head.text += "POST ";
  head.text += url->target;
  head.text += " HTTP/1.1\r\nhost: ";
  http_client_local::append_host(head.text, *url);
  head.text += "\r\n";
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
      co_return std::unexpected(http_client_local::error_of(HttpErrorKind::InvalidHeader));
    }
    head.text += h.name;
    head.text += ": ";
    head.text += h.value;
    head.text += "\r\n";
  }
  head.text += "content-length: ";
  // Always sent, including 0 for an empty body, since no transfer encoding is ever used.
  head.text += std::to_string(request.body.size());
  head.text += "\r\n\r\n";

  std::string origin = url->tls ? "https://" : "http://";
  origin += url->host;
  origin += ':';
  origin += std::to_string(url->port);
  // A connection opened to pinned addresses is reused only for the same addresses.
  for (const auto& address : request.connect_addresses) {
    origin += '@';
    origin += address;
  }

  auto state = std::make_unique<HttpResponse::State>();
  state->client = impl_;
  // No body cap in the parser: read_body enforces each caller's limit itself.
  state->parser.body_limit(boost::none);
  state->parser.header_limit(http_client_local::kHeaderLimit);
  state->conn = impl_->take(origin);
  // Only the first attempt can be a reused connection, so a failed write is retried at most once.
  bool reused = state->conn != nullptr;
  boost::system::error_code ec;
  while (true) {
    if (!state->conn) {
      auto connected = co_await http_client_local::connect(*impl_, *url, request.connect_addresses,
                                                           origin, deadline);
      if (!connected) co_return std::unexpected(connected.error());
      state->conn = std::move(*connected);
    }
    auto& fresh = *state->conn;
    fresh.tcp_layer().expires_at(deadline);
    if (fresh.tls) {
      ec = co_await http_client_local::send_request(*fresh.tls, head.text, request.body);
    } else {
      ec = co_await http_client_local::send_request(*fresh.plain, head.text, request.body);
    }
    // A pooled connection the peer closed a moment ago fails while we write: the request never
    // reached it whole, so it goes once more on a new connection.
    if (ec && reused && ec != beast::error::timeout) {
      state->conn.reset();
      reused = false;
      continue;
    }
    break;
  }
  // A failed write on a new connection, or a timeout, ends the request; the state and its
  // connection are destroyed here.
  if (ec) co_return std::unexpected(http_client_local::transport_error(ec));
  auto& conn = *state->conn;
  if (conn.tls) {
    ec = co_await http_client_local::read_head(*conn.tls, conn.buffer, state->parser);
  } else {
    ec = co_await http_client_local::read_head(*conn.plain, conn.buffer, state->parser);
  }
  // On failure the connection is destroyed with the state, never pooled.
  if (ec) co_return std::unexpected(http_client_local::transport_error(ec));
  co_return HttpResponse(std::move(state));
}

// ---- URLs, headers, deadlines ----

std::optional<Url> parse_url(std::string_view text) {
  // Only the lowercase schemes http and https are accepted.
  Url url;
  if (text.starts_with("https://")) {
    url.tls = true;
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  // The authority ends at the first '/', '?' or '#'.
  const std::size_t path_at = text.find_first_of("/?#");
  std::string_view authority = text.substr(0, path_at);
  std::string_view rest = path_at == std::string_view::npos ? std::string_view{} : text.substr(path_at);
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  // User information would carry credentials to whichever host the text names.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::string_view port;
  // Bracketed IPv6 literal: the brackets are removed from host, and anything after ']' must be
  // ":port".
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // Splits at the first colon, so "a:b:c" gives port "b:c", which the number check below
    // rejects.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '/' || c == '\\') {
      return std::nullopt;
    }
  }
  url.host = std::string(host);
  url.port = url.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
    // "8080x" fails the end check, while "0" and "70000" fail the range; an empty port, as in
    // "h:", keeps the default.
    if (err != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  url.target = rest.empty() ? "/" : std::string(rest);
  if (url.target.front() == '?') url.target.insert(0, "/");
  return url;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!http_client_local::is_tchar(c)) return false;
  }
  return true;
}

// Tab is allowed; other control bytes and DEL, CR and LF among them, are refused, so a value
// cannot start a new header line. Bytes from 0x80 up pass.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

Clock::time_point deadline_after(std::chrono::milliseconds timeout, Clock::time_point now) {
  // A negative limit becomes zero, so the deadline is now.
  if (timeout < std::chrono::milliseconds::zero()) timeout = std::chrono::milliseconds::zero();
  // Compared in milliseconds: converting a huge limit to the clock's nanoseconds would overflow.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout >= room) {
    // Only a clock near its end has no room for the fallback either.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(http_client_local::kFarFuture) >=
        room) {
      return Clock::time_point::max();
    }
    return now + http_client_local::kFarFuture;
  }
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace kestro::http_client
