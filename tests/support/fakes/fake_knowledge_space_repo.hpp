/*
 * Holds knowledge spaces in a vector that add() seeds directly, bypassing the checks. live() finds
 * a space by id that is not soft-deleted, optionally limited to one organization, and conflict()
 * reports the unique violation an insert or rename would raise. Reads return copies. update()
 * patches the stored space in place, and soft_delete() sets deleted_at, after which the space
 * drops out of live(), list() and the uniqueness checks. list() pages by descending id, and every
 * port call first returns any pending injected failure.
 */
#pragma once

// In-memory knowledge spaces with the table's promises: names unique per organization without
// regard to ASCII letter case, collection names unique across organizations, both freed by soft
// deletion; fail_next() makes the next call fail once.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/ports/knowledge_space_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeKnowledgeSpaceRepo final : public app::KnowledgeSpaceRepo,
                                     public FailableFake<app::RepositoryError> {
 public:
  // Stored by insert() when the new space carries no chunk strategy.
  static constexpr std::string_view kDefaultStrategy =
      R"({"type": "recursive", "overlap": 150, "chunk_size": 1000})";

  // Stores the space as given, replacing one with the same id.
  void add(domain::KnowledgeSpace space) {
    std::lock_guard lock(mu_);
    for (auto& s : spaces_) {
      if (s.id == space.id) {
        s = std::move(space);
        return;
      }
    }
    spaces_.push_back(std::move(space));
  }
  // Every space, soft-deleted ones included, returned by reference into the vector itself.
  const std::vector<domain::KnowledgeSpace>& spaces() const { return spaces_; }

  // app::KnowledgeSpaceRepo
  app::Awaitable<FindResult> find_by_id(domain::KnowledgeSpaceId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // Not limited to an organization: the org pointer is null.
    co_return copy_of(live(id, nullptr));
  }
  app::Awaitable<FindResult> find(domain::OrgId org, domain::KnowledgeSpaceId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    co_return copy_of(live(id, &org));
  }
  app::Awaitable<SpaceResult> insert(app::NewKnowledgeSpace s) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // A new space is checked against both the name and the collection rules, and it has no self to
    // skip.
    if (auto clash = conflict(s.organization_id, s.name, &s.vector_collection, nullptr)) {
      co_return std::unexpected(std::move(*clash));
    }
    // The id is freshly generated. Fields not named here, such as status and deleted_at, keep
    // their defaults.
    spaces_.push_back(domain::KnowledgeSpace{
        .id = domain::KnowledgeSpaceId::new_id(),
        .organization_id = std::move(s.organization_id),
        .name = std::move(s.name),
        .description = std::move(s.description),
        .embedding_model_id = std::move(s.embedding_model_id),
        .vector_collection = std::move(s.vector_collection),
        .chunk_strategy_json = s.chunk_strategy_json.value_or(std::string(kDefaultStrategy))});
    co_return spaces_.back();
  }
  app::Awaitable<FindResult> update(domain::OrgId org, domain::KnowledgeSpaceId id,
                                    app::KnowledgeSpacePatch patch) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    domain::KnowledgeSpace* s = live(id, &org);
    // A missing, deleted or other organization's space gives nullopt rather than an error, unlike
    // soft_delete's not_found.
    if (s == nullptr) co_return std::nullopt;
    if (patch.name) {
      // Only the name rule is checked, and the space itself is skipped, so "Docs" renamed to
      // "DOCS" succeeds. Because this check comes before any field is written, a refused rename
      // leaves the whole patch unapplied.
      if (auto clash = conflict(org, *patch.name, nullptr, s)) {
        co_return std::unexpected(std::move(*clash));
      }
      s->name = std::move(*patch.name);
    }
    // A clear patch empties the field, a value sets it, and a patch with neither leaves it as it
    // is.
    apply(s->description, patch.description);
    apply(s->embedding_model_id, patch.embedding_model_id);
    if (patch.status) s->status = *patch.status;
    if (patch.chunk_strategy_json) s->chunk_strategy_json = std::move(*patch.chunk_strategy_json);
    co_return *s;
  }
  app::Awaitable<DoneResult> soft_delete(domain::OrgId org, domain::KnowledgeSpaceId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    domain::KnowledgeSpace* s = live(id, &org);
    if (s == nullptr) co_return std::unexpected(app::RepositoryError::not_found());
    // Only the presence of deleted_at matters to live(), list() and conflict(), not its value.
    s->deleted_at = domain::Timestamp{};
    co_return DoneResult{};
  }
  app::Awaitable<ListResult> list(domain::OrgId org, std::optional<domain::KnowledgeSpaceId> after,
                                  std::uint32_t limit) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    std::vector<domain::KnowledgeSpace> out;
    for (const auto& s : spaces_) {
      // Keyset paging: only ids strictly below the cursor are kept.
      if (!s.deleted_at && s.organization_id == org && (!after || s.id < *after)) {
        out.push_back(s);
      }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
    // The limit is forced into 1..200, so 0 returns one space and 500 returns at most 200.
    const std::size_t page = std::clamp<std::uint32_t>(limit, 1, 200);
    if (out.size() > page) out.erase(out.begin() + static_cast<std::ptrdiff_t>(page), out.end());
    co_return out;
  }

 private:
  template <typename T>
  static void apply(std::optional<T>& field, const app::FieldPatch<T>& patch) {
    if (patch.is_clear()) {
      field.reset();
    } else if (patch.value()) {
      field = *patch.value();
    }
  }
  static std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps tolower defined for bytes above 127. Only ASCII letters
    // change case.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  // The unique violation a live space of `org` named `name`, or any live space using
  // `collection`, would raise; `self` is the space being renamed.
  std::optional<app::RepositoryError> conflict(const domain::OrgId& org, std::string_view name,
                                               const std::string* collection,
                                               const domain::KnowledgeSpace* self) const {
    // The name rule is tested before the collection rule, so a space clashing on both reports the
    // name index. The collection rule ignores the organization, and a null collection skips it.
    for (const auto& s : spaces_) {
      if (s.deleted_at || &s == self) continue;
      if (s.organization_id == org && lower(s.name) == lower(name)) {
        return app::RepositoryError::unique_violation("knowledge_spaces_org_name_uidx");
      }
      if (collection != nullptr && s.vector_collection == *collection) {
        return app::RepositoryError::unique_violation("unknown_unique");
      }
    }
    return std::nullopt;
  }
  // Null org matches any organization. Soft-deleted spaces never match.
  domain::KnowledgeSpace* live(const domain::KnowledgeSpaceId& id, const domain::OrgId* org) {
    for (auto& s : spaces_) {
      if (s.id == id && !s.deleted_at && (org == nullptr || s.organization_id == *org)) return &s;
    }
    return nullptr;
  }
  static std::optional<domain::KnowledgeSpace> copy_of(const domain::KnowledgeSpace* s) {
    if (s == nullptr) return std::nullopt;
    return *s;
  }

  std::vector<domain::KnowledgeSpace> spaces_;
};

}  // namespace kestro::testing_support
