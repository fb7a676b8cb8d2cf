#pragma once

// The failure of a call to the vector server, as the gRPC client saw it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::infra {

// gRPC status codes, by their wire numbers.
enum class GrpcCode : std::uint8_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "UNAVAILABLE", "NOT_FOUND", ...
std::string_view grpc_code_name(GrpcCode code);

struct QdrantError {
  enum class Kind {
    // The call ended with a status other than OK: answered by the server, or made up by the
    // client for an unreachable server (UNAVAILABLE), a passed deadline (DEADLINE_EXCEEDED) or a
    // cancelled call (CANCELLED).
    Status,
    // Not sent: the request holds text the wire cannot carry (not valid UTF-8).
    InvalidRequest,
    // A write the client waited for came back without having been applied.
    NotApplied,
  };

  Kind kind = Kind::Status;
  // Status only; Ok for the other kinds.
  GrpcCode code = GrpcCode::Ok;
  // The status message, or what was wrong.
  std::string message;
  // Seconds the server asked us to wait before retrying (sent with RESOURCE_EXHAUSTED).
  std::optional<std::uint64_t> retry_after_secs;

  static QdrantError status(GrpcCode code, std::string message,
                            std::optional<std::uint64_t> retry_after_secs = std::nullopt) {
    return {Kind::Status, code, std::move(message), retry_after_secs};
  }
  static QdrantError invalid_request(std::string what) {
    return {Kind::InvalidRequest, GrpcCode::Ok, std::move(what), std::nullopt};
  }
  static QdrantError not_applied(std::string what) {
    return {Kind::NotApplied, GrpcCode::Ok, std::move(what), std::nullopt};
  }

  bool is_status(GrpcCode c) const { return kind == Kind::Status && code == c; }

  // One line for logs and wrapping errors, e.g. "status UNAVAILABLE: failed to connect".
  std::string display() const;

  friend bool operator==(const QdrantError&, const QdrantError&) = default;
};

}  // namespace kestro::infra
