#pragma once

// Why a Redis call failed. Adapters report only "redis: " and the category; the detail (which
// may quote the server) is for logs.

#include <string>
#include <string_view>
#include <utility>

namespace kestro::infra::redis {

struct RedisError {
  enum class Kind {
    Connection,       // refused, reset, closed, host not found
    Timeout,          // no connection or no reply within the limit
    ErrorReply,       // the server answered with an error
    Auth,             // the server refused the URL's credentials
    Protocol,         // the server's bytes were not the Redis protocol
    UnexpectedReply,  // a reply of another shape than the caller needs (set by callers)
    Cancelled,        // the caller stopped waiting
  };

  Kind kind = Kind::Connection;
  std::string detail;

  static RedisError connection(std::string d) { return {Kind::Connection, std::move(d)}; }
  static RedisError timeout(std::string d) { return {Kind::Timeout, std::move(d)}; }
  static RedisError error_reply(std::string d) { return {Kind::ErrorReply, std::move(d)}; }
  static RedisError unexpected_reply(std::string d) {
    return {Kind::UnexpectedReply, std::move(d)};
  }

  // "connection error", "timed out", "error reply", ...
  std::string_view category() const;
  // The category and the detail: "timed out: no reply within 500 ms".
  std::string message() const;
  // What adapters report: "redis: " and the category, without the detail.
  std::string adapter_text() const;

  friend bool operator==(const RedisError&, const RedisError&) = default;
};

}  // namespace kestro::infra::redis
