/*
 * Turns one JSON provider entry or model entry of the catalog into its domain record. Small
 * readers each fetch one member through member() and treat a wrong type as an absent value or an
 * empty list. Only required_json_string turns a missing or non-string member into an error text.
 * The two parse functions call these readers member by member and stop at the first required
 * member that fails, passing its message on unchanged.
 */
#include "infra/catalog_sync/catalog_entries.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace kestro::infra {
namespace catalog_entries_local {
namespace {

// The member `key`, or nullptr when it is missing or the entry is not an object.
const boost::json::value* member(const boost::json::value& entry, std::string_view key) {
  // if_object yields nullptr for arrays, strings, numbers and null, so each such entry reads as
  // one with no members at all.
  const auto* object = entry.if_object();
  if (!object) return nullptr;
  return object->if_contains(key);
}

// A member holding null, a number or any other non-string is absent, exactly like a missing one:
// "homepage_url":null gives nullopt.
std::optional<std::string> optional_string(const boost::json::value& entry, std::string_view key) {
  const auto* v = member(entry, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::uint32_t> optional_count(const boost::json::value& entry,
                                            std::string_view key) {
  const auto* v = member(entry, key);
  // Written with a fraction or an exponent, a number parses as a double and is no count. A
  // uint64 holds only values above the int64 range, all too large.
  if (!v || !v->is_int64()) return std::nullopt;
  const std::int64_t n = v->get_int64();
  // Worked: 128000 passes unchanged, while -1 and 4294967296 both fall outside the range and come
  // back absent.
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Accepts any JSON number form; integers are widened to double, so 3 reads as 3.0. Strings, null
// and every other type give nullopt.
std::optional<double> optional_number(const boost::json::value& entry, std::string_view key) {
  const auto* v = member(entry, key);
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

// Non-string elements are skipped rather than failing the entry: ["text",1,"tools"] gives
// {"text","tools"}. A missing or non-array member gives an empty list.
std::vector<std::string> string_list(const boost::json::value& entry, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = member(entry, key);
  if (!v || !v->is_array()) return out;
  for (const auto& element : v->get_array()) {
    if (element.is_string()) out.emplace_back(element.get_string());
  }
  return out;
}

}  // namespace
}  // namespace catalog_entries_local

// One text covers both a missing member and a member of the wrong type; the key is embedded so the
// caller can tell which member failed.
std::expected<std::string, std::string> required_json_string(const boost::json::value& entry,
                                                             std::string_view key) {
  const auto* v = catalog_entries_local::member(entry, key);
  if (!v || !v->is_string()) {
    return std::unexpected("campo '" + std::string(key) + "' ausente o no es string");
  }
  return std::string(v->get_string());
}

std::expected<CatalogProviderEntry, std::string> parse_catalog_provider(
    const boost::json::value& entry) {
  // The order of these checks decides which error is reported: an entry lacking both "external_id"
  // and "auth_type" names "external_id".
  auto external_id = required_json_string(entry, "external_id");
  if (!external_id) return std::unexpected(std::move(external_id.error()));
  auto display_name = required_json_string(entry, "display_name");
  if (!display_name) return std::unexpected(std::move(display_name.error()));
  auto auth_type = required_json_string(entry, "auth_type");
  if (!auth_type) return std::unexpected(std::move(auth_type.error()));
  auto base_url_default = required_json_string(entry, "base_url_default");
  if (!base_url_default) return std::unexpected(std::move(base_url_default.error()));
  return CatalogProviderEntry{
      .external_id = std::move(*external_id),
      .display_name = std::move(*display_name),
      .auth_type = std::move(*auth_type),
      .base_url_default = std::move(*base_url_default),
      .homepage_url = catalog_entries_local::optional_string(entry, "homepage_url"),
      .privacy_notes = catalog_entries_local::optional_string(entry, "privacy_notes")};
}

// Optional members are filled in between required ones, but on any failure the partly filled
// record is dropped. The order therefore only decides which missing required member is named.
std::expected<CatalogModelEntry, std::string> parse_catalog_model(
    const boost::json::value& entry) {
  CatalogModelEntry out;
  out.capabilities = catalog_entries_local::string_list(entry, "capabilities");
  auto provider = required_json_string(entry, "provider_external_id");
  if (!provider) return std::unexpected(std::move(provider.error()));
  out.provider_external_id = std::move(*provider);
  auto external_name = required_json_string(entry, "external_name");
  if (!external_name) return std::unexpected(std::move(external_name.error()));
  out.external_name = std::move(*external_name);
  auto display_name = required_json_string(entry, "display_name");
  if (!display_name) return std::unexpected(std::move(display_name.error()));
  out.display_name = std::move(*display_name);
  // A count written as 1e5, 128000.0 or a negative number is absent here, never an error.
  out.context_window = catalog_entries_local::optional_count(entry, "context_window");
  out.max_output_tokens = catalog_entries_local::optional_count(entry, "max_output_tokens");
  out.pricing_input = catalog_entries_local::optional_number(entry, "pricing_input");
  out.pricing_output = catalog_entries_local::optional_number(entry, "pricing_output");
  out.pricing_input_cached = catalog_entries_local::optional_number(entry, "pricing_input_cached");
  out.tokenizer = catalog_entries_local::optional_string(entry, "tokenizer");
  auto default_tier = required_json_string(entry, "default_tier");
  if (!default_tier) return std::unexpected(std::move(default_tier.error()));
  out.default_tier = std::move(*default_tier);
  auto status = required_json_string(entry, "status");
  if (!status) return std::unexpected(std::move(status.error()));
  out.status = std::move(*status);
  out.homepage_url = catalog_entries_local::optional_string(entry, "homepage_url");
  out.docs_url = catalog_entries_local::optional_string(entry, "docs_url");
  return out;
}

}  // namespace kestro::infra
