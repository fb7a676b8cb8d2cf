/*
 * Helpers shared by the HTTP connection code. Handlers and stream producers run inside try blocks,
 * so a thrown exception becomes a log line: for a handler it also yields an empty 500, and for a
 * producer the stream simply ends. run_producer_watched races a producer against a client-gone
 * wait. The rest are pure helpers for request targets, bodyless statuses, a per-second cached Date
 * value and header-name checks.
 */
#include "api/http/detail/connection_common.hpp"

#include <chrono>
#include <ctime>
#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "api/http/detail/server_connection.hpp"
#include "logging/exception_text.hpp"
#include "logging/log.hpp"

namespace kestro::api::detail {

namespace connection_common_local {
namespace {
constexpr std::string_view kLogTarget = "http.server";

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR with 0x20 folds ASCII capitals onto lowercase ('Q' 0x51 becomes 'q' 0x71). Only the 52
  // letter bytes land in a..z this way.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // Bytes from 0x80 up are never in the list, so non-ASCII names fail.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace
}  // namespace connection_common_local

app::Awaitable<HttpResponse> call_handler(const Handler& handler, HttpRequest req) {
  try {
    HttpResponse res = co_await handler(std::move(req));
    co_return res;
  } catch (...) {
    logging::error(connection_common_local::kLogTarget, "handler failed",
                   {{"error", logging::exception_text(std::current_exception())}});
  }
  // Reached only after a caught exception; the 500 carries no body.
  co_return HttpResponse::empty(500);
}

app::Awaitable<void> run_producer(const StreamProducer& producer, BodyWriter& writer) {
  try {
    co_await producer(writer);
  } catch (const boost::system::system_error& e) {
    // The client went away and the wait was cancelled: not a failure of the stream.
    if (e.code() == boost::asio::error::operation_aborted) co_return;
    logging::error(connection_common_local::kLogTarget, "response stream failed",
                   {{"error", std::string_view(e.what())}});
  } catch (...) {
    // Nothing is rethrown, so a failing producer ends like a finished one.
    logging::error(connection_common_local::kLogTarget, "response stream failed",
                   {{"error", logging::exception_text(std::current_exception())}});
  }
}

app::Awaitable<bool> run_producer_watched(const StreamProducer& producer, BodyWriter& writer,
                                          app::Awaitable<void> client_gone) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The || operator waits for whichever side finishes first and cancels the other. Index 1 of the
  // result variant means client_gone won, so true reports a client that left.
  const auto first = co_await (run_producer(producer, writer) || std::move(client_gone));
  co_return first.index() == 1;
}

std::string origin_form(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::string(target);
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::string(target);  // "*" and oddities
  const auto path_start = target.find_first_of("/?", scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  if (target[path_start] == '?') return "/" + std::string(target.substr(path_start));
  return std::string(target.substr(path_start));
}

// In HTTP, 1xx, 204 and 304 responses never carry a body.
bool is_bodyless_status(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string http_date_now() {
  // One formatting per second per thread; every response carries the date.
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached_text;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // cached_second starts at 0, so each thread's first call formats. The text is about 29
  // characters, well inside the 64-byte buffer.
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_text.assign(buf, n);
    cached_second = now;
  }
  return cached_text;
}

bool is_connection_managed_field(std::string_view name) {
  // Framing and hop-by-hop fields the connection sets itself. Matching ignores case, so
  // "Content-Length" is caught.
  for (std::string_view managed : {"content-length", "transfer-encoding", "connection",
                                   "keep-alive", "upgrade", "proxy-connection", "te"}) {
    if (equals_ignore_case(name, managed)) return true;
  }
  return false;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!connection_common_local::is_token_char(c)) return false;
  }
  return true;
}

}  // namespace kestro::api::detail
