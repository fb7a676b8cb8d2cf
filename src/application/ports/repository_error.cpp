#include "application/ports/repository_error.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace kestro::app {
namespace repository_error_local {
namespace {

// Codes that say nothing about the work itself: the same statements may pass a moment later.
constexpr auto kTransientCodes = std::to_array<std::string_view>({
    "40001",  // serialization_failure
    "40P01",  // deadlock_detected
    "55P03",  // lock_not_available: lock_timeout while another transaction held a row
    "57014",  // query_canceled: statement_timeout or an operator's cancel, nothing committed
    "57P01",  // admin_shutdown: the server is stopping or ended this backend
    "57P02",  // crash_shutdown
    "57P03",  // cannot_connect_now: the server is starting or in recovery
    "57P05",  // idle_session_timeout: the server ended an idle session, nothing ran
    "25006",  // read_only_sql_transaction: a standby that was primary before a failover
    "53000",  // insufficient_resources
    "53200",  // out_of_memory: passes as other sessions end
    "53300",  // too_many_connections
});
// Not transient: 53100 disk_full and 53400 configuration_limit_exceeded last until someone
// acts, so repeating only holds the caller longer.

}  // namespace
}  // namespace repository_error_local

RepositoryError RepositoryError::server(std::string sqlstate) {
  RepositoryError error{Kind::Backend, "db error sqlstate=" + sqlstate, Origin::Server};
  error.sqlstate = std::move(sqlstate);
  return error;
}

bool RepositoryError::is_transient() const {
  if (kind != Kind::Backend) return false;
  switch (origin) {
    case Origin::Io:
    case Origin::Tls:
    case Origin::Protocol:
    case Origin::PoolTimeout:
    case Origin::Deadline: return true;
    case Origin::Server: {
      if (sqlstate.size() != 5) return false;
      // Class 08: connection exceptions, whatever the subclass.
      if (sqlstate.starts_with("08")) return true;
      for (std::string_view code : repository_error_local::kTransientCodes) {
        if (sqlstate == code) return true;
      }
      return false;
    }
    case Origin::Unspecified:
    case Origin::PoolClosed:
    case Origin::Client: return false;
  }
  std::unreachable();
}

std::string RepositoryError::display() const {
  switch (kind) {
    case Kind::NotFound: return "recurso no encontrado";
    case Kind::UniqueViolation: return "violación de constraint único: " + detail;
    case Kind::PreconditionFailed: return "precondición no cumplida: " + detail;
    case Kind::Backend: return "fallo de persistencia: " + detail;
  }
  std::unreachable();
}

std::string RepositoryError::debug() const {
  switch (kind) {
    case Kind::NotFound: return "NotFound";
    case Kind::UniqueViolation: return "UniqueViolation { constraint: \"" + detail + "\" }";
    case Kind::PreconditionFailed: return "PreconditionFailed { reason: \"" + detail + "\" }";
    case Kind::Backend: return "Backend { message: \"" + detail + "\" }";
  }
  std::unreachable();
}

}  // namespace kestro::app
