#pragma once

// How a statement, a transaction step, a column read or a pool acquisition failed. Repositories
// turn it into their port's error with map_database_error; nothing else reads it except logs.

#include <string>
#include <string_view>
#include <utility>

namespace kestro::infra::pg {

struct DbFailure {
  enum class Kind {
    NoRows,         // a statement that had to return one row returned none
    Server,         // the server answered with an error: `sqlstate`, maybe `constraint`
    Configuration,  // connection settings libpq refused
    Io,             // the connection failed while sending or receiving
    Tls,            // the TLS layer failed
    Protocol,       // the server sent something unexpected
    Column,         // a column missing, of another type, or NULL where a value is needed
    Decode,         // a value that could not be decoded outside a column read
    PoolTimeout,    // no connection became free within the acquire time-out
    PoolClosed,     // the pool was closed
    Deadline,       // the caller's deadline passed first; the work was cut off
    Other,          // any other client failure (misuse, cancellation, out of memory)
  };

  Kind kind = Kind::Other;
  // Server errors only: the five-character code (empty if the server sent none) and the
  // violated constraint's name (empty if none).
  std::string sqlstate;
  std::string constraint;
  // For logs and start-up reports only; never shown to clients. Server messages may quote
  // row values.
  std::string message;
  // Set when the commit had gone out before the connection failed or the work was cut off:
  // it may have been written. `backend_pid` is the session that may still finish it.
  bool commit_unknown = false;
  int backend_pid = 0;

  static DbFailure no_rows() { return {Kind::NoRows, {}, {}, {}}; }
  static DbFailure server(std::string sqlstate, std::string constraint, std::string message) {
    return {Kind::Server, std::move(sqlstate), std::move(constraint), std::move(message)};
  }
  static DbFailure client(Kind kind, std::string message) {
    return {kind, {}, {}, std::move(message)};
  }

  bool is_server() const { return kind == Kind::Server; }

  // One line for logs and start-up causes, such as "db error sqlstate=23505: duplicate key ..."
  // or "pool timeout: ...".
  std::string describe() const;

  friend bool operator==(const DbFailure&, const DbFailure&) = default;
};

// "no rows", "server", "io", ... as logs name the kind.
std::string_view failure_kind_name(DbFailure::Kind kind);

}  // namespace kestro::infra::pg
