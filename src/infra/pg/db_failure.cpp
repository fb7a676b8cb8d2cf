/*
 * Builds the one-line text that logs use for a DbFailure: failure_kind_name gives each kind its
 * short name, and describe adds sqlstate and constraint for server errors only, then the message,
 * e.g. "db error sqlstate=23505 constraint=t_key: duplicate".
 */
#include "infra/pg/db_failure.hpp"

#include <utility>

namespace kestro::infra::pg {

std::string_view failure_kind_name(DbFailure::Kind kind) {
  using Kind = DbFailure::Kind;
  switch (kind) {
    case Kind::NoRows: return "no rows";
    case Kind::Server: return "server";
    case Kind::Configuration: return "configuration";
    case Kind::Io: return "io";
    case Kind::Tls: return "tls";
    case Kind::Protocol: return "protocol";
    case Kind::Column: return "column";
    case Kind::Decode: return "decode";
    case Kind::PoolTimeout: return "pool timeout";
    case Kind::PoolClosed: return "pool closed";
    case Kind::Deadline: return "deadline";
    case Kind::Other: return "client";
  }
  // Each enumerator returns above, so only a value outside Kind could get here.
  std::unreachable();
}

std::string DbFailure::describe() const {
  std::string out;
  if (kind == Kind::Server) {
    out = "db error sqlstate=" + sqlstate;
    if (!constraint.empty()) out += " constraint=" + constraint;
  } else {
    out = failure_kind_name(kind);
  }
  if (!message.empty()) out += ": " + message;
  return out;
}

}  // namespace kestro::infra::pg
