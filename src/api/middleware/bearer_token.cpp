/*
 * Extracts the bearer token for the console session and API-key layers. The whole header value
 * must be visible ASCII, spaces or tabs, and must start with "Bearer " or "bearer ". What follows,
 * trimmed of blanks, must be non-empty; the returned view points into the header.
 */
#include "api/middleware/bearer_token.hpp"

namespace kestro::api {

namespace bearer_token_local {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_header_text(char c) {
  const auto b = static_cast<unsigned char>(c);
  return is_blank(c) || (b >= 0x21 && b <= 0x7e);
}

}  // namespace
}  // namespace bearer_token_local

std::optional<std::string_view> bearer_token_from_headers(const HttpHeaders& headers) {
  const auto value = headers.get("authorization");
  // 7 is the length of "Bearer "; a shorter value cannot hold the scheme.
  if (!value || value->size() < 7) return std::nullopt;
  for (char c : *value) {
    if (!bearer_token_local::is_header_text(c)) return std::nullopt;
  }
  if (!value->starts_with("Bearer ") && !value->starts_with("bearer ")) return std::nullopt;
  std::string_view token = value->substr(7);
  while (!token.empty() && bearer_token_local::is_blank(token.front())) token.remove_prefix(1);
  while (!token.empty() && bearer_token_local::is_blank(token.back())) token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace kestro::api
