/*
 * Rules live in a map keyed by id. insert() and update() enforce name length and per-organization,
 * per-family name uniqueness before any write, and stamp times from tick(). list() filters that
 * map, sorts it with newer_first, and cuts at the cursor and the limit. add() and all() skip every
 * check so tests can seed or inspect rules directly.
 */
#pragma once

// In-memory security rules; fail_next() makes the next call fail once. Keeps the repository's
// promises: names unique per organization and family without ASCII letter case, names of 1 to
// 200 characters, lists newest first by (created_at, id) with the cursor placed the same way.
// Times come from a counter, one second per write.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "application/ports/security_rule_repo.hpp"
#include "common/unicode.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeSecurityRuleRepo final : public app::SecurityRuleRepo,
                                   public FailableFake<app::RepositoryError> {
 public:
  // Stores the rule as given, replacing one with the same id.
  void add(domain::SecurityRule rule) {
    std::lock_guard lock(mu_);
    // The id is copied out before the rule is moved into the map, because key and value come from
    // the same object.
    domain::SecurityRuleId id = rule.id;
    rules_.insert_or_assign(std::move(id), std::move(rule));
  }
  std::vector<domain::SecurityRule> all() const {
    std::lock_guard lock(mu_);
    return values_of(rules_);
  }

  // app::SecurityRuleRepo
  app::Awaitable<FindResult> find_by_id(domain::SecurityRuleId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto it = rules_.find(id);
    if (it == rules_.end()) co_return std::nullopt;
    co_return it->second;
  }
  app::Awaitable<FindResult> find(domain::OrgId org, domain::SecurityRuleId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto it = rules_.find(id);
    if (it == rules_.end() || it->second.organization_id != org) co_return std::nullopt;
    co_return it->second;
  }
  app::Awaitable<RuleResult> insert(app::NewSecurityRule rule) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // Checks run in the order failure, length, uniqueness. A refused insert never calls tick(), so
    // the clock advances only on stored writes.
    if (!name_fits(rule.name)) co_return std::unexpected(name_out_of_range());
    if (name_taken(rule.organization_id, rule.family, rule.name, nullptr)) {
      co_return std::unexpected(
          app::RepositoryError::unique_violation("security_rules_org_family_name_uidx"));
    }
    // created_at and updated_at share one tick: the first write gets 1'700'000'001 seconds and the
    // next gets 1'700'000'002.
    const auto now = tick();
    domain::SecurityRule stored{.id = domain::SecurityRuleId::new_id(),
                                .organization_id = std::move(rule.organization_id),
                                .family = rule.family,
                                .name = std::move(rule.name),
                                .pattern = std::move(rule.pattern),
                                .config = rule.config.value_or("{}"),
                                .severity = rule.severity,
                                .enabled = rule.enabled,
                                .created_at = now,
                                .updated_at = now};
    rules_.insert_or_assign(stored.id, stored);
    co_return stored;
  }
  app::Awaitable<FindResult> update(domain::OrgId org, domain::SecurityRuleId id,
                                    app::SecurityRulePatch patch) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // The length check comes before the lookup, so an out-of-range name errors even for an id that
    // does not exist.
    if (patch.name && !name_fits(*patch.name)) co_return std::unexpected(name_out_of_range());
    auto it = rules_.find(id);
    if (it == rules_.end() || it->second.organization_id != org) co_return std::nullopt;
    auto& rule = it->second;
    // The rule's own id is excluded, so renaming Foo to FOO is allowed. family cannot be patched,
    // so uniqueness is checked within the rule's current family.
    if (patch.name && name_taken(org, rule.family, *patch.name, &rule.id)) {
      co_return std::unexpected(
          app::RepositoryError::unique_violation("security_rules_org_family_name_uidx"));
    }
    if (patch.name) rule.name = *patch.name;
    // pattern has three states: clear empties it, set replaces it, and neither leaves it as it is.
    if (patch.pattern.is_clear()) rule.pattern.reset();
    if (patch.pattern.is_set()) rule.pattern = *patch.pattern.value();
    if (patch.config) rule.config = *patch.config;
    if (patch.severity) rule.severity = *patch.severity;
    if (patch.enabled) rule.enabled = *patch.enabled;
    // Every successful update, even one with an empty patch, moves updated_at forward. created_at
    // never changes, so list order is unaffected.
    rule.updated_at = tick();
    co_return rule;
  }
  app::Awaitable<ListResult> list(domain::OrgId org, app::SecurityRuleQuery query) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    std::vector<domain::SecurityRule> out;
    for (const auto& [id, rule] : rules_) {
      if (rule.organization_id != org) continue;
      if (query.family && rule.family != *query.family) continue;
      if (query.enabled && rule.enabled != *query.enabled) continue;
      out.push_back(rule);
    }
    std::sort(out.begin(), out.end(), newer_first);
    if (query.after) {
      auto cursor = rules_.find(*query.after);
      const bool known = cursor != rules_.end() && cursor->second.organization_id == org;
      std::erase_if(out, [&](const domain::SecurityRule& r) {
        // A cursor naming a rule of this organization keeps only the rules that sort after it; an
        // unknown or foreign cursor falls back to keeping ids below it. With rule A at t+1 and
        // rule B at t+2, the order is B then A, and cursor B leaves only A.
        return known ? !newer_first(cursor->second, r) : !(r.id < *query.after);
      });
    }
    // The result carries no has_more flag, so a page shorter than limit is the only sign that the
    // end has been reached.
    const std::size_t limit = std::clamp<std::size_t>(query.limit, 1, 200);
    if (out.size() > limit) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(limit), out.end());
    }
    co_return out;
  }

 private:
  // Ties on created_at, which add()-seeded rules can have, fall back to descending id, so the
  // order is total.
  static bool newer_first(const domain::SecurityRule& a, const domain::SecurityRule& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  }
  static bool name_fits(const std::string& name) {
    const auto n = common::count_code_points(name);
    // Length counts Unicode code points rather than bytes, so a name of kSecurityRuleNameMaxChars
    // two-byte letters still fits.
    return n >= 1 && n <= app::kSecurityRuleNameMaxChars;
  }
  static app::RepositoryError name_out_of_range() {
    return app::RepositoryError::precondition_failed("security_rules.name fuera de rango");
  }
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool name_taken(const domain::OrgId& org, domain::SecurityRuleFamily family,
                  const std::string& name, const domain::SecurityRuleId* except) const {
    // This is a linear scan over all rules; except lets update() skip the rule being renamed.
    return std::any_of(rules_.begin(), rules_.end(), [&](const auto& entry) {
      const auto& r = entry.second;
      return r.organization_id == org && r.family == family && lower(r.name) == lower(name) &&
             (except == nullptr || r.id != *except);
    });
  }
  // Each call moves clock_ forward one second, and this is the only source of times in this fake.
  domain::Timestamp tick() { return domain::Timestamp(std::chrono::seconds(++clock_)); }

  std::map<domain::SecurityRuleId, domain::SecurityRule> rules_;
  long clock_ = 1'700'000'000;
};

}  // namespace kestro::testing_support
