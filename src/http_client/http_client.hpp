#pragma once

// A small HTTP/1.1 client for outside services (model providers, webhook receivers): POST with a
// body, plain or TLS, on the caller's io_context, with one bounded keep-alive pool per origin.
// Redirects are never followed: every status is handed back as it came. A connection belongs to
// the io_context of the call that opened it, so one client serves one io_context (the server's). Header values (a bearer
// key among them) are written into a buffer that is wiped once sent.
//
// A connection goes back to the pool only when its response was read to the end and the peer
// keeps it open; a deadline, a size breach, a failure or a response dropped half-read closes it.
// Idle connections are kept at most `idle_keep` and checked for a peer close before reuse.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/ports/async.hpp"

namespace kestro::http_client {

using Clock = std::chrono::steady_clock;

struct Url {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least
};

// http:// or https:// URLs only, no user information, no fragment; nullopt otherwise.
std::optional<Url> parse_url(std::string_view text);

// A header name is an HTTP token; a value holds no control character but tab.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

enum class HttpErrorKind : std::uint8_t {
  Timeout,       // the deadline passed
  BodyTooLarge,  // the body went past the caller's limit
  InvalidUrl,
  InvalidHeader,  // nothing was sent
  Other,          // connect, TLS, reset, a broken response
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

struct Header {
  std::string_view name;
  std::string_view value;
};

struct HttpRequest {
  std::string_view url;
  std::vector<Header> headers;  // borrowed for the call
  std::string_view body;
  // When not empty, the IP addresses (literal text) to connect to, tried in order at the URL's
  // port, instead of resolving the URL's host: a caller that checked where a name points
  // connects there and nowhere else. The host still names the TLS server (SNI, verification).
  std::vector<std::string> connect_addresses{};
};

// A response whose head has arrived. It owns its connection; the body is read through it.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const { return status_; }
  std::optional<std::string_view> header(std::string_view name) const;

  // The rest of the body, by `deadline`, failing with BodyTooLarge past `limit` bytes.
  app::Awaitable<std::expected<std::string, HttpError>> read_body(std::size_t limit,
                                                                  Clock::time_point deadline);
  // The next bytes of the body as they come (at most one buffer's worth), waiting until
  // `deadline` at most; nullopt at the end. The view lives until the next call.
  app::Awaitable<std::expected<std::optional<std::string_view>, HttpError>> read_some(
      Clock::time_point deadline);

  // Closes the connection instead of pooling it, even when the body was read to the end.
  void discard();

 private:
  friend class HttpClient;
  struct State;
  explicit HttpResponse(std::unique_ptr<State> state);
  void finish();

  std::unique_ptr<State> state_;
  std::uint16_t status_ = 0;
};

class HttpClient {
 public:
  struct Options {
    // Trusted roots beside (or, without system roots, instead of) the system's, in PEM.
    std::optional<std::string> extra_root_pem;
    bool system_roots = true;
    std::size_t max_idle_per_origin = 128;
    std::chrono::milliseconds idle_keep{30'000};
  };

  // Fails when the TLS context cannot be set up (the error says why).
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(Options options);
  static std::expected<std::shared_ptr<HttpClient>, std::string> create() { return create({}); }
  ~HttpClient();

  // Sends a POST and waits for the response head until `deadline` (connect, TLS and send
  // included). A refused URL or header fails before anything is sent.
  app::Awaitable<std::expected<HttpResponse, HttpError>> post(HttpRequest request,
                                                               Clock::time_point deadline);

  // Idle connections now pooled, for tests and metrics.
  std::size_t idle_connections() const;
  // Closes every pooled connection; called before the io_context they belong to goes away.
  void close_idle();

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with responses, which hand their connection back
};

// now + `timeout`, or thirty 365-day years from now when that sum would overflow the clock.
Clock::time_point deadline_after(std::chrono::milliseconds timeout,
                                 Clock::time_point now = Clock::now());

}  // namespace kestro::http_client
