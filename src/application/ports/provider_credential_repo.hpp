#pragma once

// The API keys an organization brings for its providers, stored only as sealed envelopes.
// PgProviderCredentialRepo in production, FakeProviderCredentialRepo in tests. Reads skip
// soft-deleted credentials and return every status.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/clearable.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/provider.hpp"
#include "domain/time.hpp"

namespace kestro::app {

struct NewProviderCredential {
  domain::OrgId organization_id;
  domain::ProviderId provider_id;
  std::string label{};
  std::string crypto_purpose = "byok_credentials";  // the only purpose the table admits
  std::vector<std::uint8_t> secret_envelope{};       // already sealed
};

// An absent field keeps the stored value; last_validated_at can move but not be cleared.
struct ProviderCredentialPatch {
  std::optional<std::string> label{};
  std::optional<domain::CredentialStatus> status{};
  std::optional<domain::Timestamp> last_validated_at{};
  Clearable<std::string> last_error{};
};

class ProviderCredentialRepo {
 public:
  using FindResult = std::expected<std::optional<domain::ProviderCredential>, RepositoryError>;
  using CredentialResult = std::expected<domain::ProviderCredential, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;
  using ListResult = std::expected<std::vector<domain::ProviderCredential>, RepositoryError>;

  virtual ~ProviderCredentialRepo() = default;

  // The live credential with the id, whatever its organization, or nullopt. Reads only.
  virtual Awaitable<FindResult> find_by_id(domain::CredentialId id) = 0;
  // The organization's live credential with the id, or nullopt. Reads only.
  virtual Awaitable<FindResult> find(domain::OrgId organization_id, domain::CredentialId id) = 0;
  // Stores an active credential under a fresh id, the envelope byte for byte.
  virtual Awaitable<CredentialResult> insert(NewProviderCredential credential) = 0;
  // Applies the patch and returns the credential; NotFound when the organization has no live
  // credential with the id.
  virtual Awaitable<CredentialResult> update(domain::OrgId organization_id,
                                             domain::CredentialId id,
                                             ProviderCredentialPatch patch) = 0;
  // Marks the credential deleted; NotFound when there is no live one to mark.
  virtual Awaitable<DoneResult> soft_delete(domain::OrgId organization_id,
                                            domain::CredentialId id) = 0;
  // The organization's live credentials, newest first (creation time, then id), after the
  // cursor credential. Reads only.
  virtual Awaitable<ListResult> list(domain::OrgId organization_id,
                                     std::optional<domain::CredentialId> after,
                                     std::uint32_t limit) = 0;
  // The same, for one provider of the organization; routing takes the first active one.
  virtual Awaitable<ListResult> list_by_provider(domain::OrgId organization_id,
                                                 domain::ProviderId provider_id,
                                                 std::optional<domain::CredentialId> after,
                                                 std::uint32_t limit) = 0;
};

}  // namespace kestro::app
