// Cleartext HTTP/2 over nghttp2's session API, driven from Asio. All session state lives on the
// connection's strand; handlers run on the runtime's threads and come back to the strand for
// every session call (request body, response, streamed chunks). Flow control is manual: request
// body bytes are released to the client's window only as a reader takes them, so an unread body
// never piles up in memory.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "api/http/detail/connection_common.hpp"
#include "api/http/detail/nghttp2_handles.hpp"
#include "api/http/detail/server_connection.hpp"
#include "logging/log.hpp"
#include "logging/log_if_failed.hpp"

namespace kestro::api::detail {

namespace asio = boost::asio;

namespace h2_session_local {
namespace {

// Awaited operations yield an (error_code, ...) tuple instead of throwing, so a cancelled or
// failed socket or timer operation is an ordinary value the loops below test.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "http.server";
// Advertised in SETTINGS: at most 200 streams may be open at once on one connection.
constexpr std::uint32_t kMaxConcurrentStreams = 200;
// Each stream's receive window is 1 MiB (1 << 20 = 1048576 bytes); the connection window below is
// 16 MiB, so about sixteen full stream windows fit in it at once.
constexpr std::uint32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
// Header list limit of 64 KiB, both advertised to the client and enforced per stream in on_header.
constexpr std::size_t kMaxHeaderListBytes = 64 * 1024;
// The writer gathers frames until the batch reaches at least 64 KiB and then sends them with one
// socket write; the last frame may push the batch past that size.
constexpr std::size_t kWriteBatch = 64 * 1024;

// A timer that never expires: waiters sleep on it until notify() cancels their wait. The expiry
// is set once, since resetting it would cancel the other waiters.
class Event {
 public:
  // Every waiter shares this one timer; a notify() with no waiter does nothing, so callers
  // re-check their condition in a loop around wait(), which the strand makes free of races.
  explicit Event(const Strand& strand) : timer_(strand) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  // Cancelling wakes every current waiter at once, so one notify can end the wait of the reader,
  // the writer and the close watcher of a stream together.
  void notify() { timer_.cancel(); }
  asio::awaitable<void> wait() {
    auto [ec] = co_await timer_.async_wait(use_tuple);
    (void)ec;  // cancelled is the normal wake-up
  }

 private:
  asio::steady_timer timer_;
};

// Per-stream state, touched only on the connection's strand: the request as it arrives, the unread
// request body, the response body still to be framed, and the flags that tell the handler side
// when to stop.
struct H2Stream {
  H2Stream(std::int32_t id, const Strand& strand) : id(id), wake(strand) {}

  std::int32_t id;
  std::string method;
  std::string path;
  HttpHeaders headers;
  // Running total of name length plus value length plus 32 for each field, compared against
  // kMaxHeaderListBytes.
  std::size_t header_bytes = 0;
  // Empty when the header is missing or does not parse; read_body then relies only on its running
  // total against the limit.
  std::optional<std::uint64_t> declared_length;  // the request's content-length, when valid

  std::string in;              // request body bytes not yet taken by a reader
  bool remote_closed = false;  // the client has sent END_STREAM
  bool handler_done = false;   // the body is no longer wanted: arriving bytes are discarded

  // Bytes before out_pos have already been copied into DATA frames; write_chunk discards them once
  // out_pos reaches the end.
  std::string out;  // response body bytes; [out_pos, size) not yet framed
  std::size_t out_pos = 0;
  bool out_eof = false;

  bool closed = false;  // finished or reset
  Event wake;           // the body reader and writer of this stream wait here
};

// Owns the nghttp2 session of one connection. run() reads from the socket and feeds nghttp2,
// writer() sends what nghttp2 produces, and the static steps are called from handler tasks through
// on_strand. Every member is read and written only on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::shared_ptr<ServerConnection> conn)
      : conn_(std::move(conn)), write_wake_(conn_->strand), done_wake_(conn_->strand) {}

  static asio::awaitable<void> run(std::shared_ptr<Session> self, std::string received);

  // Strand-side steps of a stream's handler task.
  static asio::awaitable<bool> submit_response(std::shared_ptr<Session> self,
                                               std::shared_ptr<H2Stream> stream,
                                               HttpResponse res, bool head_request);
  static asio::awaitable<bool> write_chunk(std::shared_ptr<Session> self,
                                           std::shared_ptr<H2Stream> stream, std::string chunk);
  static asio::awaitable<void> finish_body(std::shared_ptr<Session> self,
                                           std::shared_ptr<H2Stream> stream);
  static asio::awaitable<std::expected<std::string, BodyError>> read_body(
      std::shared_ptr<Session> self, std::shared_ptr<H2Stream> stream, std::size_t limit);
  static asio::awaitable<void> task_done(std::shared_ptr<Session> self);
  // Returns once the stream is reset by the client or the connection ends (or when cancelled).
  static asio::awaitable<void> watch_close(std::shared_ptr<Session> self,
                                           std::shared_ptr<H2Stream> stream);

  const ServerConnection& conn() const { return *conn_; }

 private:
  bool init();
  bool feed(const std::uint8_t* data, std::size_t size);
  void drain();
  void check_done();
  void terminate();
  void dispatch(const std::shared_ptr<H2Stream>& stream);
  // Raw pointer for the nghttp2 callbacks: they run inside feed() or writer(), during which the
  // map keeps the stream alive.
  H2Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  // The single coroutine that moves nghttp2's output to the socket; started by run() and woken
  // through write_wake_ whenever new output may exist.
  static asio::awaitable<void> writer(std::shared_ptr<Session> self);

  // The nghttp2 callbacks receive the Session as `user`, since init() passes `this` as the
  // session's user data.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept;
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t flags, void* user) noexcept;
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept;
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept;
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user) noexcept;
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user) noexcept;
  // Data source for response DATA frames; its source pointer is the H2Stream set by
  // submit_response.
  static ssize_t read_response_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                                    std::size_t length, std::uint32_t* data_flags,
                                    nghttp2_data_source* source, void* user) noexcept;

  std::shared_ptr<ServerConnection> conn_;
  Nghttp2Session session_;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  Event write_wake_;  // the writer sleeps here when nghttp2 has nothing to send
  Event done_wake_;   // run() sleeps here until the writer and every handler task are done
  // Counts handler tasks from dispatch() until task_done(); while above zero, check_done() keeps
  // the connection open and run() keeps waiting.
  std::size_t handler_tasks_ = 0;
  bool writer_running_ = false;
  // True while an async_write is in flight, so check_done() does not close the socket under a
  // batch that is still being sent.
  bool writing_ = false;
  bool draining_ = false;
  bool closed_ = false;
};

// Runs `step` on the session's strand and resumes the caller on its own executor. A cancellation
// of the caller is carried to the strand through a signal both sides share: co_spawn's own
// forwarding posts the address of state that is freed once the step completes, so a cancellation
// arriving just as the step ends would land on freed memory.
template <typename T>
asio::awaitable<T> on_strand(const Session& session, asio::awaitable<T> step) {
  // Shared so both the caller's cancellation handler and the spawned step can reach the signal,
  // whichever finishes last.
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (asio::cancellation_slot slot = state.slot(); slot.is_connected()) {
    // The handler hops to the strand before emitting, so the signal and the operation waiting on
    // it are touched only on the strand.
    slot.assign([signal, strand = session.conn().strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(session.conn().strand, std::move(step), token);
  } else {
    T result = co_await asio::co_spawn(session.conn().strand, std::move(step), token);
    co_return result;
  }
}

// Accepts only plain decimal digits, e.g. "42" gives 4 and then 42; empty, signed or spaced values
// give nullopt, and so do leading zeros only when they make the value too long.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    // The value is refused before a digit could overflow: n * 10 + 9 stays within uint64_t only
    // while n is at most (max - 9) / 10.
    if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
      return std::nullopt;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

class H2Body final : public BodySource {
 public:
  H2Body(std::shared_ptr<Session> session, std::shared_ptr<H2Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  app::Awaitable<std::expected<std::string, BodyError>> read_all(std::size_t limit) override {
    // read_body touches stream state, so the read runs as a strand step while the handler awaits
    // it from its own executor.
    auto body = co_await on_strand(*session_, Session::read_body(session_, stream_, limit));
    co_return body;
  }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<H2Stream> stream_;
};

class H2Writer final : public BodyWriter {
 public:
  H2Writer(std::shared_ptr<Session> session, std::shared_ptr<H2Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  // Returns false once the stream or connection is gone, so a producer can stop producing.
  app::Awaitable<bool> write(std::string chunk) override {
    const bool ok =
        co_await on_strand(*session_, Session::write_chunk(session_, stream_, std::move(chunk)));
    co_return ok;
  }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<H2Stream> stream_;
};

// One request of the connection, on the runtime's threads.
asio::awaitable<void> handle_stream(std::shared_ptr<Session> session,
                                    std::shared_ptr<H2Stream> stream, HttpRequest req) {
  // Taken before `req` is moved into the handler, since the request is no longer available
  // afterwards.
  const bool head_request = req.method() == "HEAD";
  HttpResponse res = co_await call_handler(session->conn().handler, std::move(req));
  StreamProducer producer;
  // The producer is taken out before `res` is moved into submit_response, which consumes the
  // response.
  if (auto* p = std::get_if<StreamProducer>(&res.body)) producer = std::move(*p);
  const bool submitted = co_await on_strand(
      *session, Session::submit_response(session, stream, std::move(res), head_request));
  // submit_response returns true only when a data provider was attached, so the producer never
  // runs for HEAD, for a bodyless status or when the response was refused.
  if (submitted && producer && !head_request) {
    H2Writer writer(session, stream);
    // The producer runs on a strand of its own, so a reset's cancellation reaches it between
    // its steps.
    auto producer_strand = asio::make_strand(handler_executor(session->conn()));
    // Whichever ends first, the producer or the close watch, cancels the other; finish_body then
    // marks the end of the body, and does nothing if the stream is already closed.
    co_await asio::co_spawn(
        producer_strand,
        run_producer_watched(producer, writer,
                             on_strand(*session, Session::watch_close(session, stream))),
        asio::use_awaitable);
    co_await on_strand(*session, Session::finish_body(session, stream));
  }
}

bool Session::init() {
  // The callbacks and option holders free their handles on every return path, including the early
  // failures below.
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return false;
  Nghttp2Callbacks callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(raw_callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, &on_frame_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, &on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, &on_stream_close);

  nghttp2_option* raw_option = nullptr;
  if (nghttp2_option_new(&raw_option) != 0) return false;
  Nghttp2Option option(raw_option);
  // With automatic window updates off, the client's window reopens only through
  // nghttp2_session_consume, which is how an unread request body holds back further data.
  nghttp2_option_set_no_auto_window_update(raw_option, 1);

  nghttp2_session* raw_session = nullptr;
  if (nghttp2_session_server_new2(&raw_session, raw_callbacks, this, raw_option) != 0) {
    return false;
  }
  session_.reset(raw_session);

  // Only queued here; the writer sends this SETTINGS frame once it starts after init().
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderListBytes)},
  };
  if (nghttp2_submit_settings(raw_session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  // Stream 0 stands for the connection, so this raises the whole connection's receive window to 16
  // MiB.
  return nghttp2_session_set_local_window_size(raw_session, NGHTTP2_FLAG_NONE, 0,
                                               kConnectionWindow) == 0;
}

asio::awaitable<void> Session::run(std::shared_ptr<Session> self, std::string received) {
  if (!self->init()) {
    logging::error(kLogTarget, "http2 session setup failed");
    co_return;
  }
  // The connection outlives the session's use of it, so holding only a weak pointer here keeps the
  // session and the connection from owning each other.
  std::weak_ptr<Session> weak = self;
  self->conn_->on_drain = [weak] {
    if (auto s = weak.lock()) s->drain();
  };
  self->writer_running_ = true;
  // The completion runs off the strand, so it posts back before touching writer_running_ and
  // done_wake_, which run() reads on the strand.
  asio::co_spawn(self->conn_->strand, writer(self), [self](std::exception_ptr failure) {
    logging::log_if_failed(kLogTarget)(failure);
    asio::post(self->conn_->strand, [self] {
      self->writer_running_ = false;
      self->done_wake_.notify();
    });
  });

  // The bytes read before the protocol was chosen, starting with the client preface, are fed
  // first.
  bool alive = self->feed(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
  // A drain requested before on_drain was installed is seen only through the connection's flag, so
  // it is applied here.
  if (alive && self->conn_->draining) self->drain();
  std::array<std::uint8_t, 16 * 1024> buffer;
  while (alive && !self->closed_) {
    auto [ec, n] = co_await self->conn_->socket.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) break;  // client gone, or closed by check_done()
    alive = self->feed(buffer.data(), n);
  }
  // Marks the session closed, wakes every stream waiter and the writer, and then waits until the
  // writer and all handler tasks have noticed and returned.
  self->terminate();
  while (self->handler_tasks_ > 0 || self->writer_running_) co_await self->done_wake_.wait();
  // Cleared last so a late drain request no longer reaches a finished session.
  self->conn_->on_drain = nullptr;
}

bool Session::feed(const std::uint8_t* data, std::size_t size) {
  // nghttp2 runs the receive callbacks synchronously inside this call, so streams are created and
  // dispatched before it returns.
  const ssize_t rv = nghttp2_session_mem_recv(session_.get(), data, size);
  if (rv < 0) {
    logging::debug(kLogTarget, "http2 protocol error", {{"error", nghttp2_strerror(rv)}});
    return false;
  }
  // Received frames may have queued output (SETTINGS acknowledgements, window updates, pings), so
  // the writer is woken after every feed.
  write_wake_.notify();
  check_done();
  return !closed_;
}

// Announces that no new stream is taken; open streams run to their end.
void Session::drain() {
  // Repeated drain requests send only one GOAWAY.
  if (draining_ || closed_) return;
  draining_ = true;
  // The last stream id processed so far is announced, so the client knows that any stream it
  // opened later was not handled and may be retried elsewhere.
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  write_wake_.notify();
  check_done();
}

// Closes the connection once nghttp2 is finished with it (both sides done, or GOAWAY sent and
// no stream left) and no handler task still needs it.
void Session::check_done() {
  // Runs after each feed, each drain, each finished handler task and each time the writer finds
  // nothing to send, since any of these may be the last obstacle to closing.
  if (closed_ || !session_) return;
  // nghttp2 wanting neither to read nor to write means both sides have finished, or a GOAWAY went
  // out and no stream remains.
  if (nghttp2_session_want_read(session_.get()) || nghttp2_session_want_write(session_.get()) ||
      writing_ || handler_tasks_ > 0) {
    return;
  }
  closed_ = true;
  boost::system::error_code ignored;
  // Cancelling the socket ends the pending read in run() with an error, which ends its loop; the
  // socket itself is not closed here.
  conn_->socket.cancel(ignored);
}

void Session::terminate() {
  closed_ = true;
  // Every stream is marked closed and woken, so readers, writers and close watchers return instead
  // of waiting forever.
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->wake.notify();
  }
  streams_.clear();
  write_wake_.notify();
  boost::system::error_code ignored;
  conn_->socket.cancel(ignored);
}

asio::awaitable<void> Session::writer(std::shared_ptr<Session> self) {
  std::string batch;
  while (!self->closed_) {
    // The session pointer is fetched again on each pass because the loop runs across suspensions.
    nghttp2_session* s = self->session_.get();
    batch.clear();
    while (batch.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      // The returned bytes are valid only until the next mem_send call, hence the copy into
      // `batch` before asking for more.
      const ssize_t n = nghttp2_session_mem_send(s, &data);
      if (n < 0) {
        logging::debug(kLogTarget, "http2 send failed", {{"error", nghttp2_strerror(n)}});
        self->terminate();
        co_return;
      }
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (batch.empty()) {
      // With nothing to send this may be the moment the connection is finished; otherwise the
      // writer sleeps until a feed, response, chunk or drain notifies it.
      self->check_done();
      if (self->closed_) break;
      co_await self->write_wake_.wait();
      continue;
    }
    self->writing_ = true;
    auto [ec, written] =
        co_await asio::async_write(self->conn_->socket, asio::buffer(batch), use_tuple);
    self->writing_ = false;
    // A failed write ends the whole session: every stream is closed and the read loop in run()
    // stops.
    if (ec) {
      self->terminate();
      co_return;
    }
  }
}

void Session::dispatch(const std::shared_ptr<H2Stream>& stream) {
  // The method is moved out since the stream no longer needs it.
  HttpRequest req(std::move(stream->method), stream->path);
  req.set_version(HttpVersion::Http2);
  req.set_peer(conn_->peer);
  // Parsed before the headers are moved into the request, while they are still on the stream.
  if (auto length = stream->headers.get("content-length")) {
    stream->declared_length = parse_content_length(*length);
  }
  req.headers() = std::move(stream->headers);
  // A HEADERS frame that carried END_STREAM has no body, so such a request gets no body source.
  if (!stream->remote_closed) {
    req.set_body_source(std::make_unique<H2Body>(shared_from_this(), stream));
  }
  // Counted before the task starts, so check_done() cannot close the connection while the handler
  // is still running.
  ++handler_tasks_;
  auto self = shared_from_this();
  asio::co_spawn(handler_executor(*conn_), handle_stream(self, stream, std::move(req)),
                 [self](std::exception_ptr failure) {
                   logging::log_if_failed(kLogTarget)(failure);
                   // The count belongs to the strand, so the decrement goes there as its own step.
                   asio::co_spawn(self->conn_->strand, task_done(self),
                                  logging::log_if_failed(kLogTarget));
                 });
}

asio::awaitable<void> Session::watch_close(std::shared_ptr<Session> self,
                                           std::shared_ptr<H2Stream> stream) {
  // Wakes on the stream's Event can come from body reads or chunk writes too, so the loop
  // re-checks whether the stream or session really closed.
  while (!self->closed_ && !stream->closed) {
    co_await stream->wake.wait();
    auto state = co_await asio::this_coro::cancellation_state;
    // Cancellation also ends the timer wait, so the state is checked after each wake to return at
    // once when the producer finished first.
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

asio::awaitable<void> Session::task_done(std::shared_ptr<Session> self) {
  --self->handler_tasks_;
  self->done_wake_.notify();
  self->check_done();
  co_return;
}

// Called once per stream, after the handler returned. Returns true only when DATA will follow,
// which for a streamed response means the caller must run the producer and then finish_body.
asio::awaitable<bool> Session::submit_response(std::shared_ptr<Session> self,
                                               std::shared_ptr<H2Stream> stream,
                                               HttpResponse res, bool head_request) {
  // The handler has answered: whatever body it left unread is given back to the window.
  stream->handler_done = true;
  // Giving the unread bytes back to the window keeps the client from stalling on a body the server
  // will now discard.
  if (!stream->in.empty() && !self->closed_) {
    nghttp2_session_consume(self->session_.get(), stream->id, stream->in.size());
    stream->in.clear();
  }
  // The window is credited first even when the stream was reset, so its unread bytes do not stay
  // counted against the connection.
  if (self->closed_ || stream->closed) co_return false;

  const bool streamed = res.is_streamed();
  const bool bodyless = is_bodyless_status(res.status);
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(res.headers.fields().size() + 3);
  // HTTP/2 requires pseudo-headers to come before regular fields, so :status goes in first.
  fields.emplace_back(":status", std::to_string(res.status));
  bool has_date = false;
  for (const auto& [name, value] : res.headers.fields()) {
    if (is_connection_managed_field(name)) continue;
    if (!is_valid_header_name(name) || !is_valid_header_value(value)) {
      logging::debug(kLogTarget, "response header dropped", {{"name", name}});
      continue;
    }
    std::string lower(name);
    // HTTP/2 forbids upper-case field names, so names are lowered by hand, ASCII only;
    // "Content-Type" becomes "content-type".
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    has_date = has_date || lower == "date";
    fields.emplace_back(std::move(lower), value);
  }
  if (!has_date) fields.emplace_back("date", http_date_now());
  // A fixed body's length is sent even for HEAD, where the body itself is left out, e.g.
  // content-length 5 for "hello".
  if (!streamed && !bodyless) {
    fields.emplace_back("content-length", std::to_string(std::get<std::string>(res.body).size()));
  }
  // nghttp2_submit_response copies the names and values, so these views need only last until the
  // call returns.
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                   reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }

  bool with_data = false;
  if (streamed) {
    stream->out_eof = false;
    with_data = !head_request && !bodyless;
  } else {
    stream->out = std::move(std::get<std::string>(res.body));
    stream->out_eof = true;
    // An empty fixed body submits no provider, so the HEADERS frame itself carries END_STREAM.
    with_data = !head_request && !bodyless && !stream->out.empty();
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = stream.get();
  provider.read_callback = &read_response_body;
  const int rv = nghttp2_submit_response(self->session_.get(), stream->id, nva.data(), nva.size(),
                                         with_data ? &provider : nullptr);
  if (rv != 0) {
    logging::debug(kLogTarget, "http2 response refused", {{"error", nghttp2_strerror(rv)}});
    co_return false;
  }
  self->write_wake_.notify();
  co_return with_data;
}

// Returns false once the stream was reset or the connection ended; an empty chunk returns true
// without sending anything.
asio::awaitable<bool> Session::write_chunk(std::shared_ptr<Session> self,
                                           std::shared_ptr<H2Stream> stream, std::string chunk) {
  if (self->closed_ || stream->closed) co_return false;
  if (chunk.empty()) co_return true;
  // Once every byte has been framed the buffer is emptied, so it never grows beyond the chunk
  // being sent.
  if (stream->out_pos == stream->out.size()) {
    stream->out.clear();
    stream->out_pos = 0;
  }
  stream->out.append(chunk);
  // Resumes a provider that read_response_body paused with NGHTTP2_ERR_DEFERRED when it had run
  // out of bytes.
  nghttp2_session_resume_data(self->session_.get(), stream->id);
  self->write_wake_.notify();
  // One flush per chunk: back once nghttp2 has framed all of it (and the writer sends it).
  while (!self->closed_ && !stream->closed && stream->out_pos < stream->out.size()) {
    co_await stream->wake.wait();
  }
  co_return !self->closed_ && !stream->closed;
}

asio::awaitable<void> Session::finish_body(std::shared_ptr<Session> self,
                                           std::shared_ptr<H2Stream> stream) {
  if (self->closed_ || stream->closed) co_return;
  // The read callback sets the EOF flag, and with it END_STREAM, once the remaining bytes are
  // framed; with nothing left it does so on its next call.
  stream->out_eof = true;
  nghttp2_session_resume_data(self->session_.get(), stream->id);
  self->write_wake_.notify();
}

asio::awaitable<std::expected<std::string, BodyError>> Session::read_body(
    std::shared_ptr<Session> self, std::shared_ptr<H2Stream> stream, std::size_t limit) {
  // A declared length over the limit is refused before anything is read.
  if (stream->declared_length && *stream->declared_length > limit) {
    co_return std::unexpected(BodyError::TooLarge);
  }
  std::string body;
  while (true) {
    if (!stream->in.empty()) {
      const std::size_t n = stream->in.size();
      // Consuming as bytes are taken reopens the client's window, so the next part of the body can
      // arrive; the bytes are credited even when they go over the limit.
      if (!self->closed_) nghttp2_session_consume(self->session_.get(), stream->id, n);
      self->write_wake_.notify();
      // With limit 10, a first part of 6 bytes is kept, and a second part of 6 makes 12, which
      // ends the read with TooLarge.
      if (body.size() + n > limit) {
        stream->in.clear();
        // Later DATA for this stream is then consumed and dropped on arrival by
        // on_data_chunk_recv.
        stream->handler_done = true;
        co_return std::unexpected(BodyError::TooLarge);
      }
      body.append(stream->in);
      stream->in.clear();
    }
    // Checked only after the buffered bytes are taken, so the data that came with END_STREAM is
    // still part of the body.
    if (stream->remote_closed) co_return body;
    if (stream->closed || self->closed_ || stream->handler_done) {
      co_return std::unexpected(BodyError::ReadFailed);
    }
    co_await stream->wake.wait();
  }
}

int Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept {
  // Only a request's HEADERS frame opens a stream; trailer blocks and other frames leave the map
  // as it is.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  try {
    auto* self = static_cast<Session*>(user);
    self->streams_.emplace(frame->hd.stream_id,
                           std::make_shared<H2Stream>(frame->hd.stream_id, self->conn_->strand));
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) noexcept {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  try {
    auto* self = static_cast<Session*>(user);
    H2Stream* stream = self->find(frame->hd.stream_id);
    if (!stream) return 0;
    // Each field counts its name, its value and 32 bytes more, the size rule
    // SETTINGS_MAX_HEADER_LIST_SIZE uses.
    stream->header_bytes += namelen + valuelen + 32;  // the size rule of SETTINGS
    // This failure code makes nghttp2 reset only this stream; the connection and its other streams
    // go on.
    if (stream->header_bytes > kMaxHeaderListBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      stream->method = std::string(v);
    } else if (n == ":path") {
      stream->path = std::string(v);
    } else if (!n.starts_with(':')) {
      stream->headers.append(std::string(n), std::string(v));
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept {
  try {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    const std::shared_ptr<H2Stream>& stream = it->second;
    // Set before dispatch, so a request whose HEADERS frame ends the stream is dispatched without
    // a body source.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      stream->remote_closed = true;
      stream->wake.notify();
    }
    // Trailer blocks also carry END_STREAM but are not request headers, so they only mark the body
    // as complete.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->dispatch(stream);
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int Session::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                           void* user) noexcept {
  // Our answer is complete while the client is still sending: tell it to stop (as a server may
  // once it has answered), instead of reading a body nobody wants.
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto* self = static_cast<Session*>(user);
  H2Stream* stream = self->find(frame->hd.stream_id);
  if (stream && !stream->remote_closed) {
    // RST_STREAM with NO_ERROR lets the client stop sending a body that will not be read; nghttp2
    // then closes the stream and on_stream_close runs.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Session::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user) noexcept {
  try {
    auto* self = static_cast<Session*>(user);
    H2Stream* stream = self->find(stream_id);
    // Data nobody will read is credited back at once, so the windows are not held by discarded
    // bytes.
    if (!stream || stream->handler_done) {
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    stream->in.append(reinterpret_cast<const char*>(data), len);
    // Wakes a reader waiting in read_body; with no reader the bytes stay in `in` and the window
    // stays closed until they are consumed.
    stream->wake.notify();
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int Session::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t,
                             void* user) noexcept {
  auto* self = static_cast<Session*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  // Moved out before erase, so the stream outlives the erasure while its waiters are woken.
  std::shared_ptr<H2Stream> stream = std::move(it->second);
  self->streams_.erase(it);
  if (!stream->in.empty()) {
    // The stream is gone, so its unread bytes are credited to the connection window only.
    nghttp2_session_consume_connection(session, stream->in.size());
    stream->in.clear();
  }
  // Marking the stream closed makes read_body, write_chunk and watch_close return on their next
  // check instead of waiting.
  stream->closed = true;
  stream->wake.notify();
  return 0;
}

ssize_t Session::read_response_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                    std::size_t length, std::uint32_t* data_flags,
                                    nghttp2_data_source* source, void*) noexcept {
  auto* stream = static_cast<H2Stream*>(source->ptr);
  // Copies at most what nghttp2 allows per frame. With 10 bytes unsent and a frame length of
  // 16384, all 10 go out, out_pos reaches the end and waiters are woken.
  const std::size_t n = std::min(length, stream->out.size() - stream->out_pos);
  std::memcpy(buf, stream->out.data() + stream->out_pos, n);
  stream->out_pos += n;
  if (stream->out_pos == stream->out.size()) {
    stream->wake.notify();  // a writer waiting for its chunk to leave
    if (stream->out_eof) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

}  // namespace
}  // namespace h2_session_local

app::Awaitable<void> serve_http2(std::shared_ptr<ServerConnection> conn, std::string received) {
  // The shared session lives through run() and through every handler task or step that still holds
  // a pointer to it.
  auto session = std::make_shared<h2_session_local::Session>(std::move(conn));
  co_await h2_session_local::Session::run(session, std::move(received));
}

}  // namespace kestro::api::detail
