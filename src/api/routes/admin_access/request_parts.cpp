/*
 * Implements the shared request helpers of the admin routes. One builds the caller from the
 * session user and the correlation id. The others scan text byte by byte for NUL and control
 * characters.
 */
#include "api/routes/admin_access/request_parts.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace kestro::api::admin_access {

std::expected<ConsoleCaller, HttpResponse> extract_caller(const HttpRequest& req) {
  auto user = extract_authenticated_user(req);
  if (!user) return std::unexpected(std::move(user.error()));
  // An absent request id becomes an empty one rather than an error.
  return ConsoleCaller{std::move(*user), RequestCorrelationId{request_id_or_empty(req)}};
}

bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Works on raw bytes. C0 controls and DEL are single bytes, and a 0xC2 in the last position is
    // not flagged.
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool holds_nul(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    if (holds_nul(text)) return true;
  }
  return false;
}

bool holds_nul(const boost::json::value& value) {
  // Recurses through arrays and objects, checking member names as well. Scalars other than strings
  // hold no text, so they never match.
  switch (value.kind()) {
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      return holds_nul(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      for (const auto& e : value.get_array()) {
        if (holds_nul(e)) return true;
      }
      return false;
    case boost::json::kind::object:
      for (const auto& kv : value.get_object()) {
        const std::string_view key(kv.key().data(), kv.key().size());
        if (holds_nul(key) || holds_nul(kv.value())) return true;
      }
      return false;
    case boost::json::kind::null:
    case boost::json::kind::bool_:
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return false;
  }
  // Every JSON kind returns above, so control cannot reach this point.
  std::unreachable();
}

}  // namespace kestro::api::admin_access
