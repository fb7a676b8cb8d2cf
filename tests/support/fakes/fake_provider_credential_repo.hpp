/*
 * Credentials sit in a std::map keyed by id, each with a deleted flag, so soft_delete keeps the
 * row for all() and for cursor placement while live() hides it from reads and writes. Every port
 * call takes mu_ and checks take_failure() before anything else. tick() counts seconds starting
 * one past 1'700'000'000 and rises by one per insert, update or soft_delete, so tests can predict
 * each timestamp. add() seeds rows with their own times and does not tick.
 */
#pragma once

// In-memory provider credentials; fail_next() makes the next call fail once. Like the database:
// reads skip deleted credentials, update and soft_delete of a missing one are NotFound, and
// lists run newest first by (created_at, id), the cursor placed the same way. Times come from a
// counter, one second per write.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "application/ports/provider_credential_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeProviderCredentialRepo final : public app::ProviderCredentialRepo,
                                         public FailableFake<app::RepositoryError> {
 public:
  // A row plus its soft-delete flag; deleted rows stay in the map.
  struct Stored {
    domain::ProviderCredential credential;
    bool deleted = false;
  };

  // Stores the credential as given (live), replacing one with the same id.
  void add(domain::ProviderCredential credential) {
    std::lock_guard lock(mu_);
    domain::CredentialId id = credential.id;
    credentials_.insert_or_assign(std::move(id), Stored{std::move(credential), false});
  }
  // Every row, deleted ones included.
  std::vector<Stored> all() const {
    std::lock_guard lock(mu_);
    return values_of(credentials_);
  }

  // app::ProviderCredentialRepo
  app::Awaitable<FindResult> find_by_id(domain::CredentialId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // A null org pointer tells live() to accept any organization.
    const Stored* s = live(nullptr, id);
    if (s == nullptr) co_return std::nullopt;
    co_return s->credential;
  }
  app::Awaitable<FindResult> find(domain::OrgId org, domain::CredentialId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    const Stored* s = live(&org, id);
    if (s == nullptr) co_return std::nullopt;
    co_return s->credential;
  }
  app::Awaitable<CredentialResult> insert(app::NewProviderCredential c) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // Any purpose other than byok_credentials is rejected with a backend error before an id is
    // generated or the clock ticks.
    if (c.crypto_purpose != "byok_credentials") {
      co_return std::unexpected(app::RepositoryError::backend("db error sqlstate=23514"));
    }
    // One tick shared by created_at and updated_at.
    const auto now = tick();
    domain::ProviderCredential credential{.id = domain::CredentialId::new_id(),
                                          .organization_id = std::move(c.organization_id),
                                          .provider_id = std::move(c.provider_id),
                                          .label = std::move(c.label),
                                          .crypto_purpose = std::move(c.crypto_purpose),
                                          .secret_envelope = std::move(c.secret_envelope),
                                          .created_at = now,
                                          .updated_at = now};
    credentials_.insert_or_assign(credential.id, Stored{credential, false});
    co_return credential;
  }
  app::Awaitable<CredentialResult> update(domain::OrgId org, domain::CredentialId id,
                                          app::ProviderCredentialPatch patch) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    Stored* s = live(&org, id);
    if (s == nullptr) co_return std::unexpected(app::RepositoryError::not_found());
    auto& c = s->credential;
    // Each patch field changes only when present. last_error has three cases: cleared, set to a
    // new value, or left as is when neither holds.
    if (patch.label) c.label = *patch.label;
    if (patch.status) c.status = *patch.status;
    if (patch.last_validated_at) c.last_validated_at = *patch.last_validated_at;
    if (patch.last_error.is_clear()) c.last_error.reset();
    if (patch.last_error.is_set()) c.last_error = patch.last_error.value();
    // updated_at ticks even when the patch carries no fields.
    c.updated_at = tick();
    co_return c;
  }
  app::Awaitable<DoneResult> soft_delete(domain::OrgId org, domain::CredentialId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    Stored* s = live(&org, id);
    if (s == nullptr) co_return std::unexpected(app::RepositoryError::not_found());
    // The row stays for cursor placement; later find, update or soft_delete of it behave as if it
    // were missing.
    s->deleted = true;
    s->credential.updated_at = tick();
    co_return DoneResult{};
  }
  app::Awaitable<ListResult> list(domain::OrgId org, std::optional<domain::CredentialId> after,
                                  std::uint32_t limit) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    co_return page(org, nullptr, after, limit);
  }
  app::Awaitable<ListResult> list_by_provider(domain::OrgId org, domain::ProviderId provider,
                                              std::optional<domain::CredentialId> after,
                                              std::uint32_t limit) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    co_return page(org, &provider, after, limit);
  }

 private:
  // Descending created_at, with ties broken by descending id, so rows seeded with equal times
  // still sort deterministically.
  static bool newer_first(const domain::ProviderCredential& a,
                          const domain::ProviderCredential& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  }
  std::vector<domain::ProviderCredential> page(const domain::OrgId& org,
                                               const domain::ProviderId* provider,
                                               const std::optional<domain::CredentialId>& after,
                                               std::uint32_t limit) const {
    std::vector<domain::ProviderCredential> out;
    for (const auto& [id, s] : credentials_) {
      // Deleted rows and rows of other organizations never reach the page; a null provider pointer
      // means every provider.
      if (s.deleted || s.credential.organization_id != org) continue;
      if (provider != nullptr && s.credential.provider_id != *provider) continue;
      out.push_back(s.credential);
    }
    std::sort(out.begin(), out.end(), newer_first);
    // Example: live credentials created at seconds 5, 4 and 3 with the cursor on the one at 4
    // leave only the one at 3. A cursor that is unknown or belongs to another organization falls
    // back to keeping ids below it.
    if (after) {
      // The cursor is placed among the organization's credentials, deleted ones too.
      auto cursor = credentials_.find(*after);
      const bool known =
          cursor != credentials_.end() && cursor->second.credential.organization_id == org;
      std::erase_if(out, [&](const domain::ProviderCredential& c) {
        return known ? !newer_first(cursor->second.credential, c) : !(c.id < *after);
      });
    }
    // A limit of 0 gives at most one row, and anything above 200 gives at most 200.
    const std::size_t n = std::clamp<std::size_t>(limit, 1, 200);
    if (out.size() > n) out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
    return out;
  }
  Stored* live(const domain::OrgId* org, const domain::CredentialId& id) {
    auto it = credentials_.find(id);
    if (it == credentials_.end() || it->second.deleted) return nullptr;
    if (org != nullptr && it->second.credential.organization_id != *org) return nullptr;
    return &it->second;
  }
  domain::Timestamp tick() { return domain::Timestamp(std::chrono::seconds(++clock_)); }

  std::map<domain::CredentialId, Stored> credentials_;
  // Pre-incremented by tick(), so the first write is stamped 1'700'000'001 seconds.
  long clock_ = 1'700'000'000;
};

}  // namespace kestro::testing_support
