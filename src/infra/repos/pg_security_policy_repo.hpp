#pragma once

#include "application/ports/security_policy_repo.hpp"
#include "infra/pg/pool.hpp"

// The columns decode_security_policy_row reads, for statements of other repositories too.
#define KESTRO_SECURITY_POLICY_COLUMNS                                                       \
  "organization_id, pii_mode, prompt_injection_mode, content_safety_mode, "                  \
  "rag_exfiltration_mode, output_policy_mode, settings::text AS settings_text, created_at, " \
  "updated_at"

namespace kestro::infra {

// Security policies over kestro.security_policies, one row per organization. Holds only the pool
// handle.
class PgSecurityPolicyRepo final : public app::SecurityPolicyRepo {
 public:
  explicit PgSecurityPolicyRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::SecurityPolicyRepo
  app::Awaitable<FindResult> find(domain::OrgId organization_id) override;
  // One statement; never changes a stored row. NotFound in the rare case that another
  // connection inserted the row while the statement ran; calling again returns it.
  app::Awaitable<PolicyResult> get_or_create(domain::OrgId organization_id) override;
  app::Awaitable<PolicyResult> upsert(domain::OrgId organization_id,
                                      app::SecurityPolicyPatch patch) override;

 private:
  pg::Pool pool_;
};

// One row of the security-policy select list.
std::expected<domain::SecurityPolicy, app::RepositoryError> decode_security_policy_row(
    const pg::Row& row);

}  // namespace kestro::infra
