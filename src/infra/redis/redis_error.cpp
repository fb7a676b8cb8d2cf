/*
 * Maps each Kind to a fixed category text and builds two strings from it: message() adds the
 * detail for logs, while adapter_text() leaves it out so quoted server text stays out of adapter
 * reports.
 */
#include "infra/redis/redis_error.hpp"

#include <utility>

namespace kestro::infra::redis {

std::string_view RedisError::category() const {
  switch (kind) {
    case Kind::Connection:
      return "connection error";
    case Kind::Timeout:
      return "timed out";
    case Kind::ErrorReply:
      return "error reply";
    case Kind::Auth:
      return "authentication failed";
    case Kind::Protocol:
      return "protocol error";
    case Kind::UnexpectedReply:
      return "unexpected reply";
    case Kind::Cancelled:
      return "cancelled";
  }
  // The switch returns for every enumerator, so only a value outside them could get here.
  std::unreachable();
}

std::string RedisError::message() const {
  std::string out(category());
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

std::string RedisError::adapter_text() const {
  std::string out = "redis: ";
  out += category();
  return out;
}

}  // namespace kestro::infra::redis
