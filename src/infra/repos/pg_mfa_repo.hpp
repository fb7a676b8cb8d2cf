/*
 * Declares the PostgreSQL enrolment repository, whose only state is pool_, and the decoder for one
 * row of its select list. The decoder sits outside the class, so calling it needs no repository
 * instance.
 */
#pragma once

#include "application/ports/mfa_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// TOTP enrolments over kestro.user_mfa. Holds only the pool handle.
class PgMfaRepo final : public app::MfaRepo {
 public:
  explicit PgMfaRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::MfaRepo
  app::Awaitable<FindResult> find(domain::OrgId organization_id, domain::UserId user_id) override;
  // insert always creates a TOTP enrolment and derives the remaining-code count from the hashes
  // passed.
  app::Awaitable<MfaResult> insert(app::NewUserMfa mfa) override;
  app::Awaitable<DoneResult> mark_verified(domain::OrgId organization_id, domain::UserId user_id,
                                           domain::Timestamp verified_at) override;
  // record_failure applies the rule's threshold and duration and returns the count and lock as
  // left by the update.
  app::Awaitable<TallyResult> record_failure(domain::OrgId organization_id,
                                             domain::UserId user_id,
                                             app::MfaLockRule rule) override;
  app::Awaitable<DoneResult> reset_failures(domain::OrgId organization_id,
                                            domain::UserId user_id) override;
  // code_hash is compared against the stored hashes as given, and zero changed rows means it
  // matched none.
  app::Awaitable<DoneResult> consume_backup_code(domain::OrgId organization_id,
                                                 domain::UserId user_id,
                                                 std::string code_hash) override;
  app::Awaitable<DoneResult> replace_backup_codes(domain::OrgId organization_id,
                                                  domain::UserId user_id,
                                                  std::vector<std::string> code_hashes,
                                                  std::uint32_t remaining) override;
  // remove succeeds even when no enrolment exists.
  app::Awaitable<DoneResult> remove(domain::OrgId organization_id,
                                    domain::UserId user_id) override;

 private:
  pg::Pool pool_;
};

// One row of the enrolment select list.
std::expected<domain::UserMfa, app::RepositoryError> decode_user_mfa_row(const pg::Row& row);

}  // namespace kestro::infra
