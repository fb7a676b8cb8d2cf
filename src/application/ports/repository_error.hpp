#pragma once

// The error of every repository. Use cases tell a missing row from a conflict or a broken
// database without knowing which database it is.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kestro::app {

struct RepositoryError {
  enum class Kind { NotFound, UniqueViolation, PreconditionFailed, Backend };
  // What raised a Backend failure, so callers can tell one that a repeat may get past from one
  // that will stay. Unspecified for errors made above the adapters.
  enum class Origin {
    Unspecified,
    Server,       // the database answered with an error: `sqlstate`
    Io,           // the connection failed while sending or receiving
    Tls,          // the TLS layer failed
    Protocol,     // the server sent something unexpected (often a connection cut midway)
    PoolTimeout,  // no connection became free in time
    PoolClosed,   // the pool was closed (shutdown)
    Deadline,     // the caller's deadline passed first and the work was cut off
    Client,       // any other client failure: settings, decoding, misuse
  };

  Kind kind = Kind::Backend;
  // UniqueViolation: the constraint name ("unknown_unique" when not a known one);
  // PreconditionFailed: the reason; Backend: the message; NotFound: empty.
  std::string detail;
  Origin origin = Origin::Unspecified;
  // Origin::Server only: the server's five-character code (empty if it sent none).
  std::string sqlstate{};
  // Set when the work may have been written although the call failed: the connection was lost,
  // or the work cut off at its deadline, after the commit went out. `session` is the database
  // session that may still finish it (0 when not known), for a later check.
  bool outcome_unknown = false;
  std::int64_t session = 0;

  static RepositoryError not_found() { return {Kind::NotFound, {}}; }
  static RepositoryError unique_violation(std::string constraint) {
    return {Kind::UniqueViolation, std::move(constraint)};
  }
  static RepositoryError precondition_failed(std::string reason) {
    return {Kind::PreconditionFailed, std::move(reason)};
  }
  static RepositoryError backend(std::string message) { return {Kind::Backend, std::move(message)}; }
  // Backend "db error sqlstate=<code>", carrying the code.
  static RepositoryError server(std::string sqlstate);
  // Backend with a fixed text of the client failure (never the library's message).
  static RepositoryError client(Origin origin, std::string text) {
    return {Kind::Backend, std::move(text), origin};
  }

  bool is_unique_violation(std::string_view constraint) const {
    return kind == Kind::UniqueViolation && detail == constraint;
  }

  // A failure that the same work, repeated a little later, may get past: the connection was
  // lost or refused, the server is shutting down, starting or read-only after a failover, out of
  // connections or memory, the transaction lost a serialization, deadlock or lock race, or the
  // work was cut off at a deadline.
  // Nothing was written by the failed attempt (the transaction did not commit) unless the
  // connection was lost around the COMMIT, which an idempotent repeat handles.
  bool is_transient() const;

  // The one-line text logs and wrapping errors show.
  std::string display() const;
  // Names the case and its field, as in `UniqueViolation { constraint: "users_pkey" }`.
  std::string debug() const;

  friend bool operator==(const RepositoryError&, const RepositoryError&) = default;
};

}  // namespace kestro::app
