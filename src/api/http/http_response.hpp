#pragma once

// A response as handlers and layers build it, free of the HTTP library: status, headers, and
// either a full body or a producer that streams the body (server-sent events).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "api/http/http_headers.hpp"
#include "api/http_errors.hpp"
#include "application/ports/async.hpp"

namespace kestro::api {

// The connection side of a streamed body.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends `chunk` to the client now, one flush per call (one event of an event stream). False
  // once the client is gone; the producer should stop then.
  virtual app::Awaitable<bool> write(std::string chunk) = 0;
};

// Writes the whole streamed body through the writer and returns when the body is complete. It
// runs after the handler has returned, on the connection's behalf, so it owns what it uses.
using StreamProducer = std::function<app::Awaitable<void>(BodyWriter&)>;

struct HttpResponse {
  std::uint16_t status = 200;
  HttpHeaders headers;
  std::variant<std::string, StreamProducer> body;

  bool is_streamed() const { return std::holds_alternative<StreamProducer>(body); }

  // A full body with its content type.
  static HttpResponse with_body(std::uint16_t status, std::string_view content_type,
                                std::string body);
  // No body and no content type (405, preflight answers).
  static HttpResponse empty(std::uint16_t status);
  // A "text/event-stream" answer whose events come from `producer`.
  static HttpResponse event_stream(StreamProducer producer);
  // The transport-neutral answer of the error model.
  static HttpResponse from_plain(PlainResponse plain);
};

}  // namespace kestro::api
