/*
 * Each factory starts from a default response: status 200, no headers and an empty string body.
 * event_stream keeps status 200 and stores the producer in place of the string, which makes the
 * response streamed.
 */
#include "api/http/http_response.hpp"

#include <utility>

namespace kestro::api {

HttpResponse HttpResponse::with_body(std::uint16_t status, std::string_view content_type,
                                     std::string body) {
  HttpResponse res;
  res.status = status;
  res.headers.set("content-type", std::string(content_type));
  res.body = std::move(body);
  return res;
}

HttpResponse HttpResponse::empty(std::uint16_t status) {
  HttpResponse res;
  res.status = status;
  return res;
}

HttpResponse HttpResponse::event_stream(StreamProducer producer) {
  HttpResponse res;
  res.headers.set("content-type", "text/event-stream");
  res.headers.set("cache-control", "no-cache");
  res.body = std::move(producer);
  return res;
}

HttpResponse HttpResponse::from_plain(PlainResponse plain) {
  HttpResponse res;
  res.status = plain.status;
  // An empty content type adds no header. Plain headers are appended after it, so a content-type
  // among them becomes a second field.
  if (!plain.content_type.empty()) res.headers.set("content-type", std::move(plain.content_type));
  for (auto& [name, value] : plain.headers) res.headers.append(std::move(name), std::move(value));
  res.body = std::move(plain.body);
  return res;
}

}  // namespace kestro::api
