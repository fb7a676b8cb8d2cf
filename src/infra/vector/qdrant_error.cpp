/*
 * Renders QdrantError values as text: grpc_code_name gives the canonical name of each gRPC status
 * code, and display builds the one-line form used in logs.
 */
#include "infra/vector/qdrant_error.hpp"

#include <utility>

namespace kestro::infra {

// Every enumerator is listed with no default; a number outside them, which the uint8_t enum can
// still hold, falls through to "UNKNOWN".
std::string_view grpc_code_name(GrpcCode code) {
  switch (code) {
    case GrpcCode::Ok: return "OK";
    case GrpcCode::Cancelled: return "CANCELLED";
    case GrpcCode::Unknown: return "UNKNOWN";
    case GrpcCode::InvalidArgument: return "INVALID_ARGUMENT";
    case GrpcCode::DeadlineExceeded: return "DEADLINE_EXCEEDED";
    case GrpcCode::NotFound: return "NOT_FOUND";
    case GrpcCode::AlreadyExists: return "ALREADY_EXISTS";
    case GrpcCode::PermissionDenied: return "PERMISSION_DENIED";
    case GrpcCode::ResourceExhausted: return "RESOURCE_EXHAUSTED";
    case GrpcCode::FailedPrecondition: return "FAILED_PRECONDITION";
    case GrpcCode::Aborted: return "ABORTED";
    case GrpcCode::OutOfRange: return "OUT_OF_RANGE";
    case GrpcCode::Unimplemented: return "UNIMPLEMENTED";
    case GrpcCode::Internal: return "INTERNAL";
    case GrpcCode::Unavailable: return "UNAVAILABLE";
    case GrpcCode::DataLoss: return "DATA_LOSS";
    case GrpcCode::Unauthenticated: return "UNAUTHENTICATED";
  }
  return "UNKNOWN";  // a code from a newer peer
}

// Builds the kind prefix, then ": message" when there is one, then the retry hint, e.g. "status
// RESOURCE_EXHAUSTED: slow down (retry after 3 s)" or just "write not applied".
std::string QdrantError::display() const {
  std::string out;
  switch (kind) {
    case Kind::Status:
      out = "status ";
      out += grpc_code_name(code);
      break;
    case Kind::InvalidRequest:
      out = "invalid request";
      break;
    case Kind::NotApplied:
      out = "write not applied";
      break;
  }
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  if (retry_after_secs) {
    out += " (retry after ";
    out += std::to_string(*retry_after_secs);
    out += " s)";
  }
  return out;
}

}  // namespace kestro::infra
