#include "support/http/test_client.hpp"

#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nghttp2/nghttp2.h>

namespace kestro::testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// ASCII lowercasing for header names, so lookups in TestResponse ignore case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// How long a blocking read or write waits for the socket before it fails: long enough for a
// server that waits out a stopped store (three pool waits of 30 s) on a loaded machine; only a
// hung server reaches it.
constexpr int kIoTimeoutMillis = 300'000;

// A connected socket whose blocking reads and writes fail with timed_out after kIoTimeoutMillis
// instead of hanging the test run. Asio's own blocking calls cannot give up: past SO_RCVTIMEO
// they go on waiting in poll() without a limit.
class TimedSocket {
 public:
  // The connect blocks; only afterwards is the socket switched to non-blocking, so reads and
  // writes return would_block and poll() decides how long to wait.
  TimedSocket(asio::io_context& ioc, std::uint16_t port) : socket_(ioc) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
    socket_.non_blocking(true);
  }

  // These four overloads give TimedSocket the read_some and write_some forms that Beast's
  // http::read and http::write and asio::write call on a synchronous stream, so those functions
  // run on it directly.
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return when_ready(POLLIN, ec, [&] { return socket_.read_some(buffers, ec); });
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return or_throw([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return when_ready(POLLOUT, ec, [&] { return socket_.write_some(buffers, ec); });
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return or_throw([&](boost::system::error_code& ec) { return write_some(buffers, ec); });
  }
  void close(boost::system::error_code& ec) { socket_.close(ec); }
  void set_timeout(std::chrono::milliseconds timeout) {
    timeout_millis_ = static_cast<int>(timeout.count());
  }
  void shutdown_send(boost::system::error_code& ec) {
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }

 private:
  // The throwing form Beast's blocking calls use.
  template <typename Op>
  static std::size_t or_throw(Op op) {
    boost::system::error_code ec;
    const std::size_t n = op(ec);
    // Turns the error code into a thrown system_error.
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <typename Op>
  std::size_t when_ready(short events, boost::system::error_code& ec, Op op) {
    while (true) {
      pollfd p{socket_.native_handle(), events, 0};
      // Waits at most timeout_millis_ for readiness; poll also wakes for errors and hang-ups, in
      // which case op runs and reports the error itself.
      const int ready = ::poll(&p, 1, timeout_millis_);
      if (ready == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      if (ready < 0) {
        // A signal interrupting poll restarts the wait with the full timeout.
        if (errno == EINTR) continue;
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      const std::size_t n = op();
      // A wakeup that still finds nothing to read or write loops back to poll.
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
    }
  }

  tcp::socket socket_;
  int timeout_millis_ = kIoTimeoutMillis;
};

// Cuts one server-sent event, up to and including its blank line: from "data: a\n\ndata: b" it
// returns "data: a\n\n" and leaves "data: b" pending.
std::optional<std::string> take_event(std::string& pending) {
  const auto end = pending.find("\n\n");
  if (end == std::string::npos) return std::nullopt;
  std::string event = pending.substr(0, end + 2);
  pending.erase(0, end + 2);
  return event;
}

class Http1Client final : public TestClient {
 public:
  explicit Http1Client(std::uint16_t port) : socket_(ioc_, port) {}

  TestResponse send(const TestRequest& req) override {
    write_request(req);
    http::response_parser<http::string_body> parser;
    // Removes Beast's default body limit so large responses parse whole.
    parser.body_limit(boost::none);
    // A HEAD response carries headers such as Content-Length without a body; skip stops the parser
    // from waiting for one.
    if (req.method == "HEAD") parser.skip(true);
    // buffer_ outlives the call, so bytes read past this response stay for the next one on the
    // connection.
    http::read(socket_, buffer_, parser);
    TestResponse out = head_of(parser.get());
    out.body = parser.get().body();
    return out;
  }

  TestResponse start(const TestRequest& req) override {
    write_request(req);
    // A fresh parser per stream; the previous one is dropped.
    stream_parser_.emplace();
    stream_parser_->body_limit(boost::none);
    pending_.clear();
    // Chunk bodies go to pending_ through the callback instead of into a stored body; Beast keeps
    // a reference to the callback, which is why it lives in a member.
    stream_parser_->on_chunk_body(chunk_callback_);
    http::read_header(socket_, buffer_, *stream_parser_);
    return head_of(stream_parser_->get());
  }

  // Must follow start, which creates stream_parser_.
  std::optional<std::string> next_event() override {
    while (true) {
      if (auto event = take_event(pending_)) return event;
      if (stream_parser_->is_done()) return std::nullopt;
      // A read may add several chunks, or none if only framing arrived, so the loop rechecks
      // pending_ before reading again.
      http::read_some(socket_, buffer_, *stream_parser_);
    }
  }

  bool closed_by_server() override {
    char byte;
    boost::system::error_code ec;
    // Bytes already buffered mean the server was still sending.
    if (buffer_.size() > 0) return false;
    // Waits, up to the socket timeout, for either the close or one byte; a byte that arrives is
    // read and dropped, and the answer is false.
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  void reset_stream() override {
    boost::system::error_code ignored;
    // HTTP/1.1 has no per-stream reset, so the whole connection is closed.
    socket_.close(ignored);
  }

 private:
  void write_request(const TestRequest& req) {
    http::request<http::string_body> r;
    r.method_string(req.method);
    r.target(req.target);
    r.version(11);
    // Host is set first and the caller's headers are inserted, not assigned, so a caller's Host
    // adds a second field.
    r.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : req.headers) r.insert(name, value);
    if (req.body) {
      r.body() = *req.body;
      // prepare_payload sets Content-Length from the body; requests without a body get none.
      r.prepare_payload();
    }
    http::write(socket_, r);
  }

  template <typename Body>
  static TestResponse head_of(const http::response<Body>& msg) {
    TestResponse out;
    out.status = msg.result_int();
    // Names are lowercased so header() matches them however the server cased them.
    for (const auto& f : msg) out.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
    return out;
  }

  asio::io_context ioc_;
  TimedSocket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::empty_body>> stream_parser_;
  std::string pending_;
  std::function<std::size_t(std::uint64_t, std::string_view, boost::system::error_code&)>
      chunk_callback_ = [this](std::uint64_t, std::string_view body, boost::system::error_code&) {
        pending_.append(body);
        return body.size();
      };
};

class Http2Client final : public TestClient {
 public:
  explicit Http2Client(std::uint16_t port) : socket_(ioc_, port), port_(port) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame);
    // nghttp2 copies the callbacks, so cbs can be freed at once; `this` comes back as user data in
    // each callback.
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // An empty SETTINGS frame, written out at once by flush.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    flush();
  }
  ~Http2Client() override { nghttp2_session_del(session_); }

  TestResponse send(const TestRequest& req) override {
    const std::int32_t id = submit(req);
    // Pumps until the stream closes or the server closes the connection; in the second case the
    // response is returned as far as it got.
    while (!streams_[id].closed && pump()) {
    }
    return streams_[id].response;
  }

  TestResponse start(const TestRequest& req) override {
    current_ = submit(req);
    // Returns once a HEADERS frame has arrived for the stream, leaving the body to next_event.
    while (!streams_[current_].has_head && !streams_[current_].closed && pump()) {
    }
    return streams_[current_].response;
  }

  std::optional<std::string> next_event() override {
    Stream& s = streams_[current_];
    while (true) {
      if (auto event = take_event(s.pending)) return event;
      // Stops at stream close or connection end; DATA already received but not ending in a blank
      // line is not returned.
      if (s.closed || !pump()) return std::nullopt;
    }
  }

  bool closed_by_server() override {
    // pump returns false only after end of file, so this returns true or throws, for example when
    // a read times out.
    while (pump()) {
    }
    return eof_;
  }

  void reset_stream() override {
    // Cancels only the current stream; the connection stays usable.
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, current_, NGHTTP2_CANCEL) != 0) {
      throw std::runtime_error("nghttp2_submit_rst_stream failed");
    }
    flush();
  }

  bool goaway_received() const { return goaway_; }

 private:
  struct Stream {
    TestResponse response;
    std::string pending;  // DATA not yet taken as events
    bool has_head = false;
    bool closed = false;
    // The request body and how much of it nghttp2 has taken so far.
    std::string body_out;
    std::size_t body_pos = 0;
  };

  std::int32_t submit(const TestRequest& req) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", req.method},
        {":path", req.target},
        {":scheme", "http"},
        {":authority", "127.0.0.1:" + std::to_string(port_)}};
    // HTTP/2 requires lowercase field names.
    for (const auto& [n, v] : req.headers) fields.emplace_back(lower(n), v);
    std::vector<nghttp2_nv> nva;
    // With NGHTTP2_NV_FLAG_NONE nghttp2 copies each name and value, so fields may go out of scope
    // after the submit.
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                     reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    std::int32_t id;
    if (req.body) {
      // The body waits in next_body_ because the stream id is only known once submit returns.
      next_body_ = *req.body;
      provider.source.ptr = this;
      provider.read_callback = &read_body;
      id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    } else {
      id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    }
    if (id < 0) throw std::runtime_error("nghttp2_submit_request failed");
    // Moved into the stream before flush, because read_body is called while flush sends and looks
    // the body up by stream id.
    streams_[id].body_out = std::move(next_body_);
    flush();
    return id;
  }

  void flush() {
    while (true) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      // 0 means nothing is queued and a negative value an nghttp2 error; both end the flush.
      if (n <= 0) return;
      boost::system::error_code ec;
      asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)), ec);
      // A write error ends the flush without throwing.
      if (ec) return;
    }
  }

  // One read from the socket; false once the server has closed it.
  bool pump() {
    if (eof_) return false;
    // Sending queued frames first means the server is not left waiting for them while this call
    // blocks on a read.
    flush();
    std::array<std::uint8_t, 16384> buf;
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      eof_ = true;
      return false;
    }
    if (ec) throw std::runtime_error("http2 test client read: " + ec.message());
    // Partial frames are buffered inside the session, so one read need not hold whole frames.
    if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) {
      throw std::runtime_error("http2 test client: protocol error");
    }
    // Sends what reading generated, such as SETTINGS acknowledgements.
    flush();
    return true;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                           void* user) {
    auto* self = static_cast<Http2Client*>(user);
    Stream& s = self->streams_[stream_id];
    // A 40000-byte body under a 16384-byte length goes out as 16384, 16384 and 7232, with EOF on
    // the last; an empty body sends 0 bytes and EOF at once.
    const std::size_t n = std::min(length, s.body_out.size() - s.body_pos);
    std::memcpy(buf, s.body_out.data() + s.body_pos, n);
    s.body_pos += n;
    if (s.body_pos == s.body_out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto* self = static_cast<Http2Client*>(user);
    Stream& s = self->streams_[frame->hd.stream_id];
    const std::string n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      // stoi throws on a non-numeric status.
      s.response.status = static_cast<unsigned>(std::stoi(v));
    } else {
      // Trailers come through this callback too and are appended after the headers.
      s.response.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Client*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) self->goaway_ = true;
    // Also set by a trailing HEADERS frame, which changes nothing since the head came first.
    if (frame->hd.type == NGHTTP2_HEADERS) self->streams_[frame->hd.stream_id].has_head = true;
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                     const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<Http2Client*>(user);
    Stream& s = self->streams_[stream_id];
    // DATA goes both into the full body for send and into pending for next_event.
    s.response.body.append(reinterpret_cast<const char*>(data), len);
    s.pending.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    // Set for a normal end and for a reset alike.
    static_cast<Http2Client*>(user)->streams_[stream_id].closed = true;
    return 0;
  }

  asio::io_context ioc_;
  TimedSocket socket_;
  std::uint16_t port_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::string next_body_;
  // The stream from the last start; next_event and reset_stream act on it.
  std::int32_t current_ = 0;
  bool eof_ = false;
  bool goaway_ = false;
};

}  // namespace

std::string_view protocol_name(Protocol p) { return p == Protocol::Http1 ? "Http1" : "Http2"; }

std::optional<std::string> TestResponse::header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [n, v] : headers) {
    if (n == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> TestResponse::header_all(std::string_view name) const {
  const std::string key = lower(name);
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n == key) out.push_back(v);
  }
  return out;
}

std::unique_ptr<TestClient> connect_client(Protocol protocol, std::uint16_t port) {
  // Any protocol other than Http1 gets an HTTP/2 client.
  if (protocol == Protocol::Http1) return std::make_unique<Http1Client>(port);
  return std::make_unique<Http2Client>(port);
}

struct RawConnection::Impl {
  explicit Impl(std::uint16_t port) : socket(ioc, port) {}
  asio::io_context ioc;
  TimedSocket socket;
  // Everything read so far, kept across calls.
  std::string received;
  bool closed = false;
};

RawConnection::RawConnection(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}
RawConnection::~RawConnection() = default;

void RawConnection::write(std::string_view bytes) {
  // Blocks until every byte is written and throws on failure or timeout.
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()));
}

void RawConnection::finish_sending() {
  boost::system::error_code ec;
  // Half-closes: the server sees end of input while replies can still be read.
  impl_->socket.shutdown_send(ec);
  if (ec) throw boost::system::system_error(ec);
}

std::string RawConnection::read_until(std::string_view marker) {
  std::array<char, 4096> buf;
  // The search runs over the whole of received, so a marker seen by an earlier call ends the loop
  // at once.
  while (impl_->received.find(marker) == std::string::npos) {
    boost::system::error_code ec;
    const std::size_t n = impl_->socket.read_some(asio::buffer(buf), ec);
    // Any error, timeout or close, ends the wait quietly with what has arrived.
    if (ec) break;
    impl_->received.append(buf.data(), n);
  }
  return impl_->received;
}

std::string RawConnection::read_to_end(std::chrono::milliseconds guard) {
  impl_->socket.set_timeout(guard);
  std::array<char, 4096> buf;
  while (true) {
    boost::system::error_code ec;
    const std::size_t n = impl_->socket.read_some(asio::buffer(buf), ec);
    if (ec) {
      // Any error other than the guard running out, such as end of file or a reset, counts as
      // closed by the server.
      impl_->closed = ec != asio::error::timed_out;
      break;
    }
    impl_->received.append(buf.data(), n);
  }
  // Restores the default so later reads wait as long as before.
  impl_->socket.set_timeout(std::chrono::milliseconds(kIoTimeoutMillis));
  return impl_->received;
}

// Only read_to_end sets this; it is false before that call.
bool RawConnection::closed_by_server() const { return impl_->closed; }

bool connection_refused(std::uint16_t port) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  // Only a refusal counts; a successful connect or any other error gives false.
  return ec == asio::error::connection_refused;
}

}  // namespace kestro::testing_support
