#pragma once

// The curated model catalog as the signed snapshot carries it.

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

  friend bool operator==(const CuratedProvider&, const CuratedProvider&) = default;
};

struct CuratedModel {
  std::string provider_external_id;
  std::string external_name;
  std::string display_name;
  std::string status;
  std::string default_tier;
  std::optional<std::uint32_t> context_window{};

  friend bool operator==(const CuratedModel&, const CuratedModel&) = default;
};

struct CuratedCatalog {
  std::string version;
  std::vector<CuratedProvider> providers{};  // catalog order
  std::vector<CuratedModel> models{};        // catalog order

  friend bool operator==(const CuratedCatalog&, const CuratedCatalog&) = default;
};

}  // namespace kestro::domain
