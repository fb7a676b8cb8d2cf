#pragma once

// The organization's model registry and its routing preferences.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::domain {

struct Model {
  ModelId id;
  OrgId organization_id;
  ProviderId provider_id;
  std::string external_name{};  // the model's name at the provider
  std::string display_name{};
  std::vector<std::string> capabilities{};
  std::vector<std::string> modalities{};
  std::optional<std::uint32_t> context_window{};
  std::optional<std::uint32_t> max_output_tokens{};
  ModelTier tier = ModelTier::Balanced;
  ModelLocality locality = ModelLocality::Cloud;
  ModelStatus status = ModelStatus::Active;
  std::string metadata_json = "{}";  // a JSON object, as the database prints it
  Timestamp created_at{};
  Timestamp updated_at{};

  friend bool operator==(const Model&, const Model&) = default;
};

struct ModelPreferences {
  OrgId organization_id;
  RoutingMode default_mode = RoutingMode::Auto;
  std::optional<ModelTier> default_tier{};
  std::vector<ModelId> ranking{};  // most preferred first; may repeat and name unknown models
  Timestamp created_at{};
  Timestamp updated_at{};

  friend bool operator==(const ModelPreferences&, const ModelPreferences&) = default;
};

}  // namespace kestro::domain
