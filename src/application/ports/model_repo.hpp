#pragma once

// The organization's model registry. PgModelRepo in production, FakeModelRepo in tests. Reads
// skip soft-deleted models.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/model.hpp"

namespace kestro::app {

// Largest context window or output limit a model row holds (a signed 32-bit column); the
// smallest is 1.
inline constexpr std::uint32_t kModelLimitMax = 2'147'483'647;

struct NewModel {
  domain::OrgId organization_id;
  domain::ProviderId provider_id;
  std::string external_name{};
  std::string display_name{};
  std::vector<std::string> capabilities{};
  std::vector<std::string> modalities{};  // stored as given, an empty list too
  std::optional<std::uint32_t> context_window{};
  std::optional<std::uint32_t> max_output_tokens{};
  domain::ModelTier tier = domain::ModelTier::Balanced;
  domain::ModelLocality locality = domain::ModelLocality::Cloud;
  std::string metadata_json = "{}";  // text of a JSON object
};

// An absent field keeps the stored value; nothing can be cleared, and the provider and the
// external name never change.
struct ModelPatch {
  std::optional<std::string> display_name{};
  std::optional<std::vector<std::string>> capabilities{};
  std::optional<std::vector<std::string>> modalities{};
  std::optional<std::uint32_t> context_window{};
  std::optional<std::uint32_t> max_output_tokens{};
  std::optional<domain::ModelTier> tier{};
  std::optional<domain::ModelLocality> locality{};
  std::optional<domain::ModelStatus> status{};
  std::optional<std::string> metadata_json{};  // replaces the stored object whole
};

struct ModelQuery {
  domain::OrgId organization_id;
  std::optional<domain::ModelStatus> status{};
  std::optional<domain::ModelTier> tier{};
  std::optional<domain::RoutingMode> locality{};  // auto filters nothing, like absent
  std::optional<std::string> external_name{};     // exact, case-sensitive
  std::uint32_t limit = 200;                      // clamped to 1..200 by the repository
};

class ModelRepo {
 public:
  using FindResult = std::expected<std::optional<domain::Model>, RepositoryError>;
  using ModelResult = std::expected<domain::Model, RepositoryError>;
  using DeletedResult = std::expected<bool, RepositoryError>;
  using ListResult = std::expected<std::vector<domain::Model>, RepositoryError>;

  virtual ~ModelRepo() = default;

  // The organization's live model with the id, any status, or nullopt. Reads only.
  virtual Awaitable<FindResult> find(domain::OrgId organization_id, domain::ModelId id) = 0;
  // Stores an active model under a fresh id. A limit of 0 or above kModelLimitMax is
  // PreconditionFailed "models.context_window fuera de rango" (or max_output_tokens), refused
  // before anything is sent; a live model of the provider with the external name, ignoring
  // case, is UniqueViolation "unknown_unique".
  virtual Awaitable<ModelResult> insert(NewModel model) = 0;
  // The matching live models: local before cloud, then by tier word in text order ("balanced",
  // "basic", "deep", "fast"), then by descending id; at most the clamped limit, no cursor.
  virtual Awaitable<ListResult> list(ModelQuery query) = 0;
  // Applies the patch and returns the model; nullopt when the organization has no live model
  // with the id. Limits are checked as in insert().
  virtual Awaitable<FindResult> update(domain::OrgId organization_id, domain::ModelId id,
                                       ModelPatch patch) = 0;
  // Marks the model deleted; false when there was no live one to mark.
  virtual Awaitable<DeletedResult> soft_delete(domain::OrgId organization_id,
                                               domain::ModelId id) = 0;
};

}  // namespace kestro::app
