#pragma once

// A Redis reply copied out of the library's buffer (which is freed as soon as the reply has been
// handed over), so it can travel to the coroutine that waits for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::infra::redis {

struct Reply {
  // Error appears only inside arrays (the result of EXEC, say); a top-level error reply is
  // returned as RedisError::Kind::ErrorReply instead.
  enum class Type { Nil, Status, Error, Integer, String, Array };

  Type type = Type::Nil;
  std::string text;  // Status, Error, String
  std::int64_t integer = 0;
  std::vector<Reply> elements;  // Array

  static Reply nil() { return {}; }
  static Reply status(std::string s) { return {Type::Status, std::move(s), 0, {}}; }
  static Reply string(std::string s) { return {Type::String, std::move(s), 0, {}}; }
  static Reply of_integer(std::int64_t v) { return {Type::Integer, {}, v, {}}; }
  static Reply array(std::vector<Reply> e) { return {Type::Array, {}, 0, std::move(e)}; }

  bool is_nil() const { return type == Type::Nil; }
  // A bulk string or a status as text; nullopt for any other type.
  std::optional<std::string_view> as_text() const;
  std::optional<std::int64_t> as_integer() const;

  friend bool operator==(const Reply&, const Reply&) = default;
};

// "Status", "String", ... for messages about unexpected shapes.
std::string_view reply_type_name(Reply::Type type);

}  // namespace kestro::infra::redis
