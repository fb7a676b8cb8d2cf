#pragma once

// Request bodies in, response bodies out.
//
// Reading: `read_json_body<T>(content_type, body)` does what every JSON route does before its own
// code runs: JSON content type, size limit, one JSON value with nothing after it, then the strict
// read of T (see codec.hpp). Failures come back as the ApiError to answer with; the reason stays
// in the debug log, never in the answer.
//
// Writing: `json_response(status, body)` gives the compact "application/json" answer, or the
// plain-text 500 when the body cannot be written (a timestamp outside years 0..9999).
// `to_json(body)` gives the text alone, for event streams and the idempotency fingerprint.
// List routes wrap their rows in one of the four envelopes below.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_errors.hpp"
#include "api/json/codec.hpp"
#include "api/json/document.hpp"

namespace kestro::api::json {

// The buffered-body limit: a body of exactly this many bytes is read, one more is refused.
inline constexpr std::size_t kBodyLimit = 2'097'152;

// application/json, or application/<subtype>+json, either with parameters; case-insensitive.
bool is_json_content_type(std::string_view value);

// The form of a document upload: JSON when the media type (before any ";", trimmed) is
// application/json in any letter case; anything else is the raw document.
bool is_json_upload(std::string_view content_type);

// Why a text could not be read as T; for logs.
struct DecodeError {
  std::string detail;
};

// Strict read of one JSON text into T, no content type or size check.
template <typename T>
std::expected<T, DecodeError> decode(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return std::unexpected(DecodeError{std::move(doc.error())});
  ReadContext ctx;
  T out = placeholder<T>();
  if (!read_value(ctx, doc->root(), out)) return std::unexpected(DecodeError{ctx.error()});
  return out;
}

// Logs a refused body at debug level (the detail names the member, the client is not told).
void log_rejected_body(const DecodeError& error);

// Step one and two of every JSON route: the rejection to answer with, or nullopt to go on.
// `content_type` is the header's value, nullopt when the request has none.
std::optional<ApiError> check_json_request(std::optional<std::string_view> content_type,
                                           std::string_view body);

template <typename T>
std::expected<T, ApiError> read_json_body(std::optional<std::string_view> content_type,
                                          std::string_view body) {
  if (auto refused = check_json_request(content_type, body)) return std::unexpected(*refused);
  auto value = decode<T>(body);
  if (!value) {
    log_rejected_body(value.error());
    return std::unexpected(json_rejection_error(JsonRejection::InvalidBody));
  }
  return std::move(*value);
}

// Routes that take the raw body answer an oversized one with the server's own plain-text 413,
// not the JSON error body. nullopt when the body is within the limit.
std::optional<PlainResponse> raw_body_too_large(std::string_view body);
// The same answer for a body the reader refused at the limit, unread.
PlainResponse body_limit_exceeded();

// Why a body could not be written; its text becomes the plain-text 500.
struct WriteError {
  std::string text;
};

template <typename T>
std::expected<std::string, WriteError> to_json(const T& body) {
  Writer w;
  write_value(w, body);
  if (!w.ok()) return std::unexpected(WriteError{*w.error()});
  return w.take();
}

// The answer for a body that cannot be written: 500, text/plain, the reason as its text.
PlainResponse serialization_failure_response(const WriteError& error);

template <typename T>
PlainResponse json_response(std::uint16_t status, const T& body) {
  auto text = to_json(body);
  if (!text) return serialization_failure_response(text.error());
  return PlainResponse{status, std::string(kJsonContentType), std::move(*text), {}};
}

// The four list envelopes.

// {"data":[...],"next_cursor":"..."|null,"has_more":bool}
template <typename T>
struct CursorPage {
  std::vector<T> data;
  std::optional<std::string> next_cursor;
  bool has_more = false;
};
template <typename T>
constexpr auto describe(Tag<CursorPage<T>>) {
  return open_object(member("data", &CursorPage<T>::data),
                     member("next_cursor", &CursorPage<T>::next_cursor),
                     member("has_more", &CursorPage<T>::has_more));
}

// {"data":[...],"next_cursor":"..."|null}
template <typename T>
struct CursorList {
  std::vector<T> data;
  std::optional<std::string> next_cursor;
};
template <typename T>
constexpr auto describe(Tag<CursorList<T>>) {
  return open_object(member("data", &CursorList<T>::data),
                     member("next_cursor", &CursorList<T>::next_cursor));
}

// {"data":[...]}
template <typename T>
struct DataList {
  std::vector<T> data;
};
template <typename T>
constexpr auto describe(Tag<DataList<T>>) {
  return open_object(member("data", &DataList<T>::data));
}

// {"items":[...],"has_more":bool}
template <typename T>
struct ItemsPage {
  std::vector<T> items;
  bool has_more = false;
};
template <typename T>
constexpr auto describe(Tag<ItemsPage<T>>) {
  return open_object(member("items", &ItemsPage<T>::items),
                     member("has_more", &ItemsPage<T>::has_more));
}

}  // namespace kestro::api::json
