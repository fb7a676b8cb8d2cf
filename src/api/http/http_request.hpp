#pragma once

// A request as handlers and layers see it, free of the HTTP library: method, the raw target split
// into path and query, headers, the peer address, path parameters, extensions, and a body that is
// read only when a handler asks for it (so a handler decides how much it is willing to take).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http/extensions.hpp"
#include "api/http/http_headers.hpp"
#include "application/ports/async.hpp"
#include "domain/net.hpp"

namespace kestro::api {

// The limit for buffered request bodies unless a route sets its own.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

enum class BodyError : std::uint8_t {
  TooLarge,    // longer than the limit the reader asked for
  ReadFailed,  // the client went away, sent a malformed body, or the body was already read
};

// Where the body bytes come from: the connection, or memory in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body, or TooLarge as soon as more than `limit` bytes have arrived.
  virtual app::Awaitable<std::expected<std::string, BodyError>> read_all(std::size_t limit) = 0;
};

enum class HttpVersion : std::uint8_t { Http10, Http11, Http2 };

// The template of the route that matched, e.g. "/v1/conversations/{conversation_id}". Attached by
// the router before route layers run.
struct MatchedPath {
  std::string route_template;
};

class HttpRequest {
 public:
  HttpRequest() = default;
  // `target` is the raw request target ("/path?query"); it is split at the first '?'.
  HttpRequest(std::string method, std::string_view target);

  HttpRequest(HttpRequest&&) noexcept = default;
  HttpRequest& operator=(HttpRequest&&) noexcept = default;

  const std::string& method() const { return method_; }
  // The raw path bytes: no percent-decoding, no normalisation.
  const std::string& path() const { return path_; }
  // The raw bytes after the first '?', empty when there is none.
  const std::string& query() const { return query_; }

  HttpHeaders& headers() { return headers_; }
  const HttpHeaders& headers() const { return headers_; }

  const domain::SocketAddress& peer() const { return peer_; }
  void set_peer(domain::SocketAddress peer) { peer_ = peer; }

  HttpVersion version() const { return version_; }
  void set_version(HttpVersion v) { version_ = v; }

  // Path parameters of the matched route, percent-decoded; nullopt when the route has none by
  // that name.
  std::optional<std::string_view> path_param(std::string_view name) const;
  void set_path_params(std::vector<std::pair<std::string, std::string>> params) {
    path_params_ = std::move(params);
  }

  Extensions& extensions() { return extensions_; }
  const Extensions& extensions() const { return extensions_; }

  // Reads the body once; later calls fail with ReadFailed. A request without a body source reads
  // as empty.
  app::Awaitable<std::expected<std::string, BodyError>> read_body(
      std::size_t limit = kDefaultBodyLimit);
  void set_body_source(std::unique_ptr<BodySource> source);
  // An in-memory body, for requests built by hand.
  void set_body(std::string body);

 private:
  std::string method_;
  std::string path_;
  std::string query_;
  HttpHeaders headers_;
  domain::SocketAddress peer_;
  HttpVersion version_ = HttpVersion::Http11;
  std::vector<std::pair<std::string, std::string>> path_params_;
  Extensions extensions_;
  std::unique_ptr<BodySource> body_;
  bool body_taken_ = false;
};

}  // namespace kestro::api
