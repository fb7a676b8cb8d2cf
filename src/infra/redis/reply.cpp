/*
 * Typed reads of a copied Redis reply, which give a value only when the tag matches, and the tag
 * names used in messages.
 */
#include "infra/redis/reply.hpp"

#include <utility>

namespace kestro::infra::redis {

std::optional<std::string_view> Reply::as_text() const {
  // The view points into this Reply's own text and lasts only as long as the Reply does.
  if (type == Type::String || type == Type::Status) return std::string_view(text);
  return std::nullopt;
}

std::optional<std::int64_t> Reply::as_integer() const {
  if (type == Type::Integer) return integer;
  return std::nullopt;
}

std::string_view reply_type_name(Reply::Type type) {
  switch (type) {
    case Reply::Type::Nil:
      return "Nil";
    case Reply::Type::Status:
      return "Status";
    case Reply::Type::Error:
      return "Error";
    case Reply::Type::Integer:
      return "Integer";
    case Reply::Type::String:
      return "String";
    case Reply::Type::Array:
      return "Array";
  }
  std::unreachable();
}

}  // namespace kestro::infra::redis
