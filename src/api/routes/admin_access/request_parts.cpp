#include "api/routes/admin_access/request_parts.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace kestro::api::admin_access {

std::expected<ConsoleCaller, HttpResponse> extract_caller(const HttpRequest& req) {
  auto user = extract_authenticated_user(req);
  if (!user) return std::unexpected(std::move(user.error()));
  return ConsoleCaller{std::move(*user), RequestCorrelationId{request_id_or_empty(req)}};
}

bool holds_nul(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    if (holds_nul(text)) return true;
  }
  return false;
}

bool holds_nul(const boost::json::value& value) {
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
  std::unreachable();
}

}  // namespace kestro::api::admin_access
