#pragma once

// The curated model catalog as the signed snapshot carries it. The first members of each entry
// are the ones the sync's proposal records; the rest only the curated view shows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro::domain {

struct CuratedProvider {
  std::string external_id;
  std::string display_name;
  std::string auth_type;
  std::string base_url_default;
  std::optional<std::string> homepage_url{};
  std::optional<std::string> privacy_notes{};

  friend bool operator==(const CuratedProvider&, const CuratedProvider&) = default;
};

struct CuratedModel {
  std::string provider_external_id;
  std::string external_name;
  std::string display_name;
  std::string status;
  std::string default_tier;
  std::optional<std::uint32_t> context_window{};
  std::vector<std::string> capabilities{};  // entry order
  std::optional<std::uint32_t> max_output_tokens{};
  std::optional<double> pricing_input{};
  std::optional<double> pricing_output{};
  std::optional<double> pricing_input_cached{};
  std::optional<std::string> tokenizer{};
  std::optional<std::string> homepage_url{};
  std::optional<std::string> docs_url{};

  friend bool operator==(const CuratedModel&, const CuratedModel&) = default;
};

struct CuratedCatalog {
  std::string version;
  std::vector<CuratedProvider> providers{};  // catalog order
  std::vector<CuratedModel> models{};        // catalog order

  friend bool operator==(const CuratedCatalog&, const CuratedCatalog&) = default;
};

}  // namespace kestro::domain
