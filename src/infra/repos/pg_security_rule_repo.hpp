#pragma once

#include "application/ports/security_rule_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Security rules over kestro.security_rules. Holds only the pool handle.
class PgSecurityRuleRepo final : public app::SecurityRuleRepo {
 public:
  explicit PgSecurityRuleRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::SecurityRuleRepo
  app::Awaitable<FindResult> find_by_id(domain::SecurityRuleId id) override;
  app::Awaitable<FindResult> find(domain::OrgId organization_id,
                                  domain::SecurityRuleId id) override;
  app::Awaitable<RuleResult> insert(app::NewSecurityRule rule) override;
  app::Awaitable<FindResult> update(domain::OrgId organization_id, domain::SecurityRuleId id,
                                    app::SecurityRulePatch patch) override;
  // Pages run on (created_at, id) in listing order: the next page starts strictly after the
  // cursor rule's time and id. A cursor that names no rule of the organization falls back to
  // the rules whose id sorts below it.
  app::Awaitable<ListResult> list(domain::OrgId organization_id,
                                  app::SecurityRuleQuery query) override;

 private:
  pg::Pool pool_;
};

// One row of the security-rule select list.
std::expected<domain::SecurityRule, app::RepositoryError> decode_security_rule_row(
    const pg::Row& row);

}  // namespace kestro::infra
