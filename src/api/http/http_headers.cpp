/*
 * Keeps header fields as a flat vector of name/value pairs that is searched linearly. Lookups and
 * erase compare names with an ASCII-only case fold. So get returns the first match in insertion
 * order, and set removes every match before appending the new field.
 */
#include "api/http/http_headers.hpp"

#include <algorithm>

namespace kestro::api {

namespace http_headers_local {
namespace {
// Folds only 'A'–'Z'; every other byte, non-ASCII included, must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace
}  // namespace http_headers_local

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (http_headers_local::lower(a[i]) != http_headers_local::lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equals_ignore_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : fields_) {
    if (equals_ignore_case(n, name)) values.emplace_back(v);
  }
  return values;
}

void HttpHeaders::append(std::string name, std::string value) {
  if (fields_.capacity() == 0) fields_.reserve(8);  // a response gains several on its way out
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(std::string name, std::string value) {
  // Erasing then appending moves a replaced field to the end, so it loses its original position
  // among the fields.
  erase(name);
  append(std::move(name), std::move(value));
}

void HttpHeaders::erase(std::string_view name) {
  std::erase_if(fields_, [name](const Field& f) { return equals_ignore_case(f.first, name); });
}

}  // namespace kestro::api
