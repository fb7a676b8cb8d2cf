#pragma once

// An organization's model providers. PgProviderRepo in production, FakeProviderRepo in tests.
// Reads skip soft-deleted providers and return disabled ones like active ones.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/provider.hpp"

namespace kestro::app {

struct NewProvider {
  domain::OrgId organization_id;
  std::string name{};
  std::string base_url{};
  std::string settings_json = "{}";  // text of a JSON object
};

// An absent field keeps the stored value; nothing can be cleared.
struct ProviderPatch {
  std::optional<std::string> name{};
  std::optional<std::string> base_url{};
  std::optional<std::string> settings_json{};  // replaces the stored object whole
  std::optional<domain::ProviderStatus> status{};
};

class ProviderRepo {
 public:
  using FindResult = std::expected<std::optional<domain::Provider>, RepositoryError>;
  using ProviderResult = std::expected<domain::Provider, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;
  using ListResult = std::expected<std::vector<domain::Provider>, RepositoryError>;

  virtual ~ProviderRepo() = default;

  // The live provider with the id, whatever its organization, or nullopt. Reads only.
  virtual Awaitable<FindResult> find_by_id(domain::ProviderId id) = 0;
  // The organization's live provider with the id, or nullopt. Reads only.
  virtual Awaitable<FindResult> find(domain::OrgId organization_id, domain::ProviderId id) = 0;
  // The organization's live provider with the name, ignoring letter case, or nullopt.
  virtual Awaitable<FindResult> find_by_name(domain::OrgId organization_id, std::string name) = 0;
  // Stores an active provider under a fresh id. UniqueViolation "providers_org_name_uidx" when
  // a live provider of the organization has the name, ignoring case.
  virtual Awaitable<ProviderResult> insert(NewProvider provider) = 0;
  // Applies the patch and returns the provider; NotFound when the organization has no live
  // provider with the id. A rename can conflict as in insert().
  virtual Awaitable<ProviderResult> update(domain::OrgId organization_id, domain::ProviderId id,
                                           ProviderPatch patch) = 0;
  // Marks the provider deleted, freeing its name; NotFound when there is no live one to mark.
  // Its credentials and models are left as they are.
  virtual Awaitable<DoneResult> soft_delete(domain::OrgId organization_id,
                                            domain::ProviderId id) = 0;
  // The organization's live providers in descending id order, those below `after` when given.
  virtual Awaitable<ListResult> list(domain::OrgId organization_id,
                                     std::optional<domain::ProviderId> after,
                                     std::uint32_t limit) = 0;
};

}  // namespace kestro::app
