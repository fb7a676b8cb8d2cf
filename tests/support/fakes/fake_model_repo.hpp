/*
 * Keeps models by id, each with a deleted flag, so rows can be soft-deleted without being removed.
 * live() hides deleted rows and other organizations' rows from find(), update() and soft_delete().
 * insert() and update() validate the token limits before anything else, insert() then enforces
 * external name uniqueness, and each write stamps times from tick(). list() filters, sorts and
 * trims a copy of the rows. Every port call first returns any pending injected failure.
 */
#pragma once

// In-memory model registry; fail_next() makes the next call fail once. Like the database: reads
// skip deleted models, update of a missing model is nullopt and soft_delete false, limits of 0
// or above the column's range are refused naming the column, live external names are unique
// per provider without ASCII letter case, and list() orders local before cloud, then by tier
// word, then by descending id. Times come from a counter, one second per write.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/ports/model_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeModelRepo final : public app::ModelRepo, public FailableFake<app::RepositoryError> {
 public:
  // A row as stored, with the model and a soft-deletion flag.
  struct Stored {
    domain::Model model;
    bool deleted = false;
  };

  // Stores the model as given (live), replacing one with the same id.
  void add(domain::Model model) {
    std::lock_guard lock(mu_);
    domain::ModelId id = model.id;
    models_.insert_or_assign(std::move(id), Stored{std::move(model), false});
  }
  // Every row, deleted ones included.
  std::vector<Stored> all() const {
    std::lock_guard lock(mu_);
    return values_of(models_);
  }

  // app::ModelRepo
  app::Awaitable<FindResult> find(domain::OrgId org, domain::ModelId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    const Stored* s = live(org, id);
    if (s == nullptr) co_return std::nullopt;
    co_return s->model;
  }
  app::Awaitable<ModelResult> insert(app::NewModel m) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // Limits are checked before uniqueness, so a model with an out-of-range limit is refused for
    // its limit even when its name is also taken.
    if (auto refused = check_limits(m.context_window, m.max_output_tokens)) {
      co_return std::unexpected(std::move(*refused));
    }
    // Uniqueness is per provider, regardless of organization, and ignores ASCII letter case.
    // Deleted models never count.
    const bool taken = std::any_of(models_.begin(), models_.end(), [&](const auto& entry) {
      const auto& s = entry.second;
      return !s.deleted && s.model.provider_id == m.provider_id &&
             lower(s.model.external_name) == lower(m.external_name);
    });
    if (taken) co_return std::unexpected(app::RepositoryError::unique_violation("unknown_unique"));
    // A new model gets the same created and updated time.
    const auto now = tick();
    domain::Model model{.id = domain::ModelId::new_id(),
                        .organization_id = std::move(m.organization_id),
                        .provider_id = std::move(m.provider_id),
                        .external_name = std::move(m.external_name),
                        .display_name = std::move(m.display_name),
                        .capabilities = std::move(m.capabilities),
                        .modalities = std::move(m.modalities),
                        .context_window = m.context_window,
                        .max_output_tokens = m.max_output_tokens,
                        .tier = m.tier,
                        .locality = m.locality,
                        .metadata_json = std::move(m.metadata_json),
                        .created_at = now,
                        .updated_at = now};
    models_.insert_or_assign(model.id, Stored{model, false});
    co_return model;
  }
  app::Awaitable<ListResult> list(app::ModelQuery q) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    std::optional<domain::ModelLocality> locality;
    // Only the Local and Cloud routing modes filter by locality. Any other mode lists both.
    if (q.locality == domain::RoutingMode::Local) locality = domain::ModelLocality::Local;
    if (q.locality == domain::RoutingMode::Cloud) locality = domain::ModelLocality::Cloud;
    std::vector<domain::Model> out;
    for (const auto& [id, s] : models_) {
      const auto& m = s.model;
      if (s.deleted || m.organization_id != q.organization_id) continue;
      if (q.status && m.status != *q.status) continue;
      if (q.tier && m.tier != *q.tier) continue;
      if (locality && m.locality != *locality) continue;
      // The external name filter is an exact, case-sensitive match.
      if (q.external_name && m.external_name != *q.external_name) continue;
      out.push_back(m);
    }
    // Sorts local models before cloud ones, then by the tier's text in byte order, then newest id
    // first. For example, a local model of any tier comes ahead of every cloud model.
    std::sort(out.begin(), out.end(), [](const domain::Model& a, const domain::Model& b) {
      const bool a_local = a.locality == domain::ModelLocality::Local;
      const bool b_local = b.locality == domain::ModelLocality::Local;
      if (a_local != b_local) return a_local;
      if (a.tier != b.tier) return a.tier.text() < b.tier.text();
      return a.id > b.id;
    });
    // The limit is forced into 1..200, so 0 returns one model.
    const std::size_t n = std::clamp<std::size_t>(q.limit, 1, 200);
    if (out.size() > n) out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
    co_return out;
  }
  app::Awaitable<FindResult> update(domain::OrgId org, domain::ModelId id,
                                    app::ModelPatch patch) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // Limits are checked before the lookup, so an out-of-range patch on a missing model is an
    // error, not nullopt.
    if (auto refused = check_limits(patch.context_window, patch.max_output_tokens)) {
      co_return std::unexpected(std::move(*refused));
    }
    Stored* s = live(org, id);
    if (s == nullptr) co_return std::nullopt;
    auto& m = s->model;
    if (patch.display_name) m.display_name = *patch.display_name;
    if (patch.capabilities) m.capabilities = *patch.capabilities;
    if (patch.modalities) m.modalities = *patch.modalities;
    if (patch.context_window) m.context_window = patch.context_window;
    if (patch.max_output_tokens) m.max_output_tokens = patch.max_output_tokens;
    if (patch.tier) m.tier = *patch.tier;
    if (patch.locality) m.locality = *patch.locality;
    if (patch.status) m.status = *patch.status;
    if (patch.metadata_json) m.metadata_json = *patch.metadata_json;
    // Every successful update advances the clock, even when the patch is empty.
    m.updated_at = tick();
    co_return m;
  }
  app::Awaitable<DeletedResult> soft_delete(domain::OrgId org, domain::ModelId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    Stored* s = live(org, id);
    // A missing, deleted or other organization's model gives false, not an error.
    if (s == nullptr) co_return false;
    s->deleted = true;
    s->model.updated_at = tick();
    co_return true;
  }

 private:
  // An absent value passes. Zero or anything above kModelLimitMax is refused, with the context
  // window checked before max output tokens, and the message names the column.
  static std::optional<app::RepositoryError> check_limits(
      const std::optional<std::uint32_t>& window, const std::optional<std::uint32_t>& output) {
    auto fits = [](const std::optional<std::uint32_t>& v) {
      return !v || (*v >= 1 && *v <= app::kModelLimitMax);
    };
    if (!fits(window)) {
      return app::RepositoryError::precondition_failed("models.context_window fuera de rango");
    }
    if (!fits(output)) {
      return app::RepositoryError::precondition_failed("models.max_output_tokens fuera de rango");
    }
    return std::nullopt;
  }
  Stored* live(const domain::OrgId& org, const domain::ModelId& id) {
    auto it = models_.find(id);
    if (it == models_.end() || it->second.deleted) return nullptr;
    if (it->second.model.organization_id != org) return nullptr;
    return &it->second;
  }
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // Pre-increment: the first write is stamped 1'700'000'001 seconds, and each later write one
  // second after the one before.
  domain::Timestamp tick() { return domain::Timestamp(std::chrono::seconds(++clock_)); }

  std::map<domain::ModelId, Stored> models_;
  long clock_ = 1'700'000'000;
};

}  // namespace kestro::testing_support
