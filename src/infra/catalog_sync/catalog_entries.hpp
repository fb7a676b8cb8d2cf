#pragma once

// The readers of one provider entry and one model entry of the signed catalog document. Required
// members must be JSON strings; optional ones count only in their own form and are otherwise
// absent, never an error. Keys are compared byte for byte; an entry that is not an object has no
// keys, so it fails on its first required member.

#include <expected>
#include <string>
#include <string_view>

#include "domain/curated_catalog.hpp"

namespace boost::json {
class value;
}  // namespace boost::json

namespace kestro::infra {

using CatalogProviderEntry = domain::CuratedProvider;
using CatalogModelEntry = domain::CuratedModel;

// The text of the string member `key`, or "campo '<key>' ausente o no es string".
std::expected<std::string, std::string> required_json_string(const boost::json::value& entry,
                                                             std::string_view key);

// Reads "external_id", "display_name", "auth_type", "base_url_default" (required), then
// "homepage_url" and "privacy_notes". The error is the first failing required member's text.
std::expected<CatalogProviderEntry, std::string> parse_catalog_provider(
    const boost::json::value& entry);

// Reads, in this order, "capabilities", "provider_external_id", "external_name",
// "display_name", "context_window", "max_output_tokens", "pricing_input", "pricing_output",
// "pricing_input_cached", "tokenizer", "default_tier", "status", "homepage_url", "docs_url".
// Counts hold only non-negative integers up to 4294967295; any other value, a larger integer
// included, is absent rather than cut to its low bits.
std::expected<CatalogModelEntry, std::string> parse_catalog_model(const boost::json::value& entry);

}  // namespace kestro::infra
