/*
 * An HTTP/1.1 mock upstream, plain or over TLS, served by a thread pool on one io_context.
 * accept_loop spawns a session per connection; serve parses each request with Beast, optionally
 * records it, and answers with the oldest pushed MockAnswer, else options.override_default, else
 * default_answer. write_answer builds the head by hand and writes the pieces with holds, delays,
 * chunk framing, cutting or endless repetition, and tally counts per target how far each 200
 * answer got. Queue, records, release credits, held timers and tallies are shared under mu.
 */
#include "support/mock_provider/mock_provider.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>

namespace kestro::testing_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Operations complete with their error code in a tuple instead of throwing, so each failure is
// checked by value.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

std::string_view reason_of(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// True when the client has closed its end (or reset the connection): what is written now is
// never read. Peeks, so the bytes of a next request stay for the parser.
template <typename Stream>
bool client_gone(Stream& stream) {
  char byte = 0;
  // n == 0 is an orderly close by the peer; n > 0 means bytes are waiting; EAGAIN means nothing to
  // read yet; any other error, such as a reset, counts as gone. Under TLS this peeks the TCP bytes
  // below the encryption.
  const ssize_t n =
      ::recv(stream.lowest_layer().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return n == 0;
  return errno != EAGAIN && errno != EWOULDBLOCK;
}

bool is_event_stream(const MockAnswer& a) {
  for (const auto& [name, value] : a.headers) {
    // Exact match only: a value such as "text/event-stream; charset=utf-8" is tallied as plain.
    if (name == "content-type" && value == "text/event-stream") return true;
  }
  return false;
}

std::string json_string(std::string_view text) {
  return boost::json::serialize(boost::json::value(boost::json::string_view(text.data(), text.size())));
}

}  // namespace

MockAnswer MockAnswer::json(std::uint16_t status, std::string body) {
  MockAnswer a;
  a.status = status;
  a.headers.emplace_back("content-type", "application/json");
  a.pieces.push_back(std::move(body));
  return a;
}

MockAnswer MockAnswer::sse(const std::vector<std::string>& chunks) {
  MockAnswer a;
  a.headers.emplace_back("content-type", "text/event-stream");
  a.framing = Framing::Chunked;
  // Two chunks x and y give three pieces, data: x, data: y and data: [DONE], each ending in a
  // blank line.
  for (const auto& c : chunks) a.pieces.push_back("data: " + c + "\n\n");
  a.pieces.push_back("data: [DONE]\n\n");
  return a;
}

std::string MockAnswer::chat_body(std::string_view model, std::string_view content) {
  return R"({"id":"chatcmpl-1","object":"chat.completion","model":)" + json_string(model) +
         R"(,"choices":[{"index":0,"message":{"role":"assistant","content":)" +
         json_string(content) +
         R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})";
}

std::string MockAnswer::delta_chunk(std::string_view content) {
  return R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"content":)" + json_string(content) +
         "}}]}";
}

struct MockProvider::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  asio::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  // accepted only grows; open counts sessions not yet finished.
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};

  mutable std::mutex mu;
  std::deque<MockAnswer> answers;
  std::vector<RecordedRequest> recorded;
  // Releases that came while no answer was held; each lets one later hold pass at once.
  int release_credits = 0;
  // Timers of held answers in arrival order; release() frees the oldest.
  std::deque<std::shared_ptr<asio::steady_timer>> holders;
  std::map<std::string, AnswerTally> given;

  // How far an answer got: nothing, its head, or every byte.
  enum class Reach { Nothing, Head, Whole };

  void tally(const std::string& target, const MockAnswer& a, Reach reach) {
    // Only 200 answers that are not endless and got at least their head out are counted. A cut
    // answer whose last piece was written counts nowhere, while one the client left before the cut
    // stays at Head and counts as dropped.
    if (a.status != 200 || a.endless || reach == Reach::Nothing) return;
    if (a.truncated && reach == Reach::Whole) return;  // cut on purpose: no full answer
    std::lock_guard lock(mu);
    AnswerTally& t = given[target];
    AnswerCounts& counts = is_event_stream(a) ? t.streamed : t.plain;
    ++(reach == Reach::Whole ? counts.full : counts.dropped);
  }

  std::optional<MockAnswer> next_answer() {
    std::lock_guard lock(mu);
    if (answers.empty()) return std::nullopt;
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }

  asio::awaitable<void> wait_release() {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor,
                                                      asio::steady_timer::time_point::max());
    {
      // The credit check and the registration share one lock, so a release() on another thread
      // either leaves a credit seen here or finds this timer in holders.
      std::lock_guard lock(mu);
      if (release_credits > 0) {
        --release_credits;
        co_return;
      }
      holders.push_back(timer);
    }
    // Only a cancel ends this wait, since the timer expires at time_point::max().
    co_await timer->async_wait(kToken);
  }

  void release() {
    std::lock_guard lock(mu);
    if (holders.empty()) {
      ++release_credits;
      return;
    }
    auto timer = std::move(holders.front());
    holders.pop_front();
    // The cancel runs on the timer's own executor rather than on the calling thread.
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

  template <typename Stream>
  asio::awaitable<bool> write(Stream& stream, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                              kToken);
    (void)n;
    co_return !ec;
  }

  asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, delay);
    co_await timer.async_wait(kToken);
  }

  // Writes one answer and tallies how far it got; false when the connection must close.
  template <typename Stream>
  asio::awaitable<bool> answer(Stream& stream, const MockAnswer& a, const std::string& target) {
    Reach reach = Reach::Nothing;
    const bool keep = co_await write_answer(stream, a, reach);
    tally(target, a, reach);
    co_return keep;
  }

  template <typename Stream>
  asio::awaitable<bool> write_answer(Stream& stream, const MockAnswer& a, Reach& reach) {
    // hold_before equal to 0 holds the head itself, so not even the status line goes out before
    // release().
    if (a.hold_before == 0U) co_await wait_release();
    co_await pause(a.head_delay);
    // A client that left while the answer was held or delayed never reads it.
    const bool gone_before_head = client_gone(stream);
    std::size_t total = 0;
    for (const auto& p : a.pieces) total += p.size();
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " +
                       std::string(reason_of(a.status)) + "\r\n";
    for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
    switch (a.framing) {
      case MockAnswer::Framing::Length:
        // An endless answer declares 2^40 bytes so the client keeps expecting more; a truncated
        // one declares 10 bytes beyond what it writes, e.g. pieces totalling 100 bytes give
        // content-length 110.
        head += "content-length: " +
                std::to_string(a.endless ? std::size_t{1} << 40 : total + (a.truncated ? 10 : 0)) +
                "\r\n";
        break;
      case MockAnswer::Framing::Chunked: head += "transfer-encoding: chunked\r\n"; break;
      case MockAnswer::Framing::Close: head += "connection: close\r\n"; break;
    }
    if (a.close_after && a.framing != MockAnswer::Framing::Close) head += "connection: close\r\n";
    head += "\r\n";
    const bool chunked = a.framing == MockAnswer::Framing::Chunked;
    // Small answers go out in one write, as a real server would send them.
    if (a.pieces.size() == 1 && !chunked && !a.hold_before && !a.endless) {
      head += a.pieces.front();
      const bool ok = co_await write(stream, head);
      if (ok && !gone_before_head) reach = Reach::Whole;
      // Truncated, close_after or Close framing close the connection; a truncated single piece
      // under Length framing thus ends 10 bytes short of its content-length.
      co_return ok && !a.truncated && !a.close_after && a.framing != MockAnswer::Framing::Close;
    }
    const bool head_sent = co_await write(stream, head);
    if (!head_sent) co_return false;
    if (!gone_before_head) reach = Reach::Head;
    bool gone_before_last = false;
    auto send_piece = [&](const std::string& piece) -> std::string {
      if (!chunked) return piece;
      // An empty piece sends nothing in chunked mode, since a zero-size chunk would end the body.
      if (piece.empty()) return {};
      char size[20];
      // Hexadecimal size line: a 26-byte piece goes out as 1a, CRLF, the piece, CRLF.
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      return std::string(size, static_cast<std::size_t>(n)) + piece + "\r\n";
    };
    for (std::size_t i = 0; i < a.pieces.size(); ++i) {
      // A hold at index 0 already happened before the head; later indices wait just before their
      // piece.
      if (a.hold_before == i && i != 0) co_await wait_release();
      if (i != 0) co_await pause(a.piece_delay);
      std::string bytes = send_piece(a.pieces[i]);
      // The last chunk goes out with the terminator, as servers usually send it.
      const bool last = i + 1 == a.pieces.size();
      // A truncated or endless stream must not end, so it gets no terminating zero-size chunk.
      if (last && chunked && !a.truncated && !a.endless) bytes += "0\r\n\r\n";
      if (last) gone_before_last = client_gone(stream);
      const bool sent = co_await write(stream, bytes);
      if (!sent) co_return false;
    }
    // Whole needs the head to have reached a present client and the client to still be there just
    // before the last piece.
    if (reach == Reach::Head && !gone_before_last && !a.pieces.empty()) reach = Reach::Whole;
    if (a.endless && !a.pieces.empty()) {
      const std::string bytes = send_piece(a.pieces.back());
      // Repeats the last piece at least 1 ms apart until stop() sets stopped or a write fails;
      // either way the connection then closes.
      while (!stopped.load()) {
        const auto gap = a.piece_delay.count() > 0 ? a.piece_delay : std::chrono::milliseconds(1);
        co_await pause(gap);
        const bool sent = co_await write(stream, bytes);
        if (!sent) co_return false;
      }
      co_return false;
    }
    // Closes after the last piece without a terminator, so the client sees the body cut short.
    if (a.truncated) co_return false;
    // A chunked answer with no pieces still needs the terminator for the body to end.
    if (chunked && a.pieces.empty()) {
      const bool gone = client_gone(stream);
      const bool ended = co_await write(stream, "0\r\n\r\n");
      if (!ended) co_return false;
      if (reach == Reach::Head && !gone) reach = Reach::Whole;
    }
    if (!chunked && a.pieces.empty() && reach == Reach::Head) reach = Reach::Whole;
    co_return !a.close_after && a.framing != MockAnswer::Framing::Close;
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream) {
    std::string raw;
    // raw buffers bytes across requests and used marks how far parsers consumed it; pipelined
    // bytes after one request stay there for the next parser.
    std::size_t used = 0;
    char chunk[16 * 1024];
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::uint64_t{256} << 20);
      parser.eager(true);
      const std::size_t start = used;
      while (!parser.is_done()) {
        boost::system::error_code ec;
        std::size_t n = 0;
        if (used < raw.size()) {
          n = parser.put(asio::buffer(raw.data() + used, raw.size() - used), ec);
          used += n;
        }
        // Any parse error other than need_more ends the session without an answer.
        if (ec && ec != http::error::need_more) co_return;
        if (parser.is_done()) break;
        // Reads more when the parser took nothing from the buffer or has consumed all of it.
        if (n == 0 || used == raw.size()) {
          auto [rec, got] = co_await stream.async_read_some(asio::buffer(chunk), kToken);
          if (rec) co_return;
          raw.append(chunk, got);
        }
      }
      RecordedRequest request;
      request.target = std::string(parser.get().target());
      request.raw = raw.substr(start, used - start);
      request.body = parser.get().body();
      const bool client_closes = !parser.get().keep_alive();
      // The buffer is emptied only when fully consumed; leftover bytes keep their offset, which
      // becomes the next request's start.
      if (used == raw.size()) {
        raw.clear();
        used = 0;
      }
      // Pushed answers come first, then the override, then the built-in default.
      std::optional<MockAnswer> scripted = next_answer();
      if (!scripted && options.override_default) scripted = options.override_default(request);
      const MockAnswer a = scripted ? std::move(*scripted) : MockProvider::default_answer(options, request);
      const std::string target = request.target;
      if (options.record_requests) {
        std::lock_guard lock(mu);
        recorded.push_back(std::move(request));
      }
      const bool keep = co_await answer(stream, a, target);
      // Ends the session when the answer closes the connection, the request did not ask to keep it
      // alive, or hang_up_after is set.
      if (!keep || client_closes || a.hang_up_after) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    // No Nagle delay, so each small piece leaves when written and piece timing holds.
    socket.set_option(tcp::no_delay(true));
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kToken);
      if (ec) co_return;
      co_await serve(stream);
      co_return;
    }
    co_await serve(socket);
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kToken);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      accepted.fetch_add(1);
      open.fetch_add(1);
      auto executor = socket.get_executor();
      // The completion handler runs whether the session returned or threw, so open falls back each
      // time.
      asio::co_spawn(executor, session(std::move(socket)),
                     [this](std::exception_ptr) { open.fetch_sub(1); });
    }
  }
};

MockAnswer MockProvider::default_answer(const Options& options, const RecordedRequest& request) {
  // Embeddings get one vector per element of an input array, else one: input ["a","b"] gives two,
  // at index 0 and 1, whose third number equals the index.
  if (request.target.ends_with("/embeddings")) {
    std::size_t inputs = 1;
    boost::system::error_code ec;
    auto v = boost::json::parse(request.body, ec);
    if (!ec && v.is_object()) {
      if (auto* in = v.as_object().if_contains("input"); in && in->is_array()) {
        inputs = in->as_array().size();
      }
    }
    std::string body = R"({"object":"list","data":[)";
    for (std::size_t i = 0; i < inputs; ++i) {
      if (i != 0) body += ',';
      body += R"({"object":"embedding","index":)" + std::to_string(i) +
              R"(,"embedding":[0.5,-0.25,)" + std::to_string(i) + R"(,1]})";
    }
    body += R"(],"model":"mock-embedding","usage":{"prompt_tokens":3,"total_tokens":3}})";
    return MockAnswer::json(200, std::move(body));
  }
  // Streaming is spotted by this exact substring, so "stream": true with a space gets the plain
  // answer.
  if (request.body.find(R"("stream":true)") != std::string::npos) {
    std::vector<std::string> chunks;
    chunks.push_back(R"({"choices":[{"index":0,"delta":{"role":"assistant"}}]})");
    // Each chunk ends a word, as model text does: an output guard that holds back the
    // trailing word can pass every chunk on as it comes.
    std::string letters(options.chunk_bytes, 'x');
    // chunk_bytes 4 gives "xxx "; 0 gives empty content.
    if (!letters.empty()) letters.back() = ' ';
    // With chunks 3: a role chunk, three content chunks, a finish chunk, a usage chunk and [DONE],
    // seven pieces in all.
    for (std::size_t i = 0; i < options.chunks; ++i) {
      chunks.push_back(MockAnswer::delta_chunk(letters));
    }
    chunks.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
    chunks.push_back(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":)" +
                     std::to_string(options.chunks) + "}}");
    auto a = MockAnswer::sse(chunks);
    a.piece_delay = options.chunk_delay;
    return a;
  }
  return MockAnswer::json(200, MockAnswer::chat_body("mock-model", "hola"));
}

std::expected<std::unique_ptr<MockProvider>, std::string> MockProvider::start(Options options) {
  auto impl = std::make_shared<Impl>(std::move(options));
  boost::system::error_code ec;
  if (impl->options.tls) {
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(impl->options.tls->certificate_pem), ec);
    if (!ec) {
      impl->tls->use_private_key(asio::buffer(impl->options.tls->private_key_pem),
                                 ssl::context::pem, ec);
    }
    if (ec) return std::unexpected("mock provider TLS: " + ec.message());
  }
  const auto address = asio::ip::make_address(impl->options.address, ec);
  if (ec) return std::unexpected("mock provider address: " + ec.message());
  const tcp::endpoint endpoint(address, impl->options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("mock provider listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  for (unsigned i = 0; i < std::max(1U, impl->options.threads); ++i) {
    impl->threads.emplace_back([raw = impl.get()] { raw->ioc.run(); });
  }
  return std::unique_ptr<MockProvider>(new MockProvider(std::move(impl)));
}

MockProvider::MockProvider(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
MockProvider::~MockProvider() { stop(); }

std::uint16_t MockProvider::port() const { return impl_->port; }

std::string MockProvider::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         "/v1";
}

void MockProvider::push(MockAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answers.push_back(std::move(answer));
}

void MockProvider::release() { impl_->release(); }

std::vector<RecordedRequest> MockProvider::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::map<std::string, AnswerTally> MockProvider::answers_given() const {
  std::lock_guard lock(impl_->mu);
  return impl_->given;
}

std::size_t MockProvider::connections_accepted() const { return impl_->accepted.load(); }
std::size_t MockProvider::connections_open() const { return impl_->open.load(); }

void MockProvider::stop() {
  if (impl_->stopped.exchange(true)) return;
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  {
    std::lock_guard lock(impl_->mu);
    // 2^20 credits (1048576), so holds that start after stop() pass without waiting.
    impl_->release_credits = 1 << 20;
    for (auto& t : impl_->holders) asio::post(t->get_executor(), [t] { t->cancel(); });
    impl_->holders.clear();
  }
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

}  // namespace kestro::testing_support
