#pragma once

// TOTP enrolments, one per user and organization. PgMfaRepo in production.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/ids.hpp"
#include "domain/mfa.hpp"
#include "domain/time.hpp"

namespace kestro::app {

struct NewUserMfa {
  domain::OrgId organization_id;
  domain::UserId user_id;
  std::vector<std::uint8_t> secret_envelope;  // sealed by the MFA cipher
  std::vector<std::string> backup_codes_hashed{};
};

class MfaRepo {
 public:
  using FindResult = std::expected<std::optional<domain::UserMfa>, RepositoryError>;
  using MfaResult = std::expected<domain::UserMfa, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;

  virtual ~MfaRepo() = default;

  virtual Awaitable<FindResult> find(domain::OrgId organization_id, domain::UserId user_id) = 0;
  // UniqueViolation "user_mfa_org_user_uidx" when the user is already enrolled.
  virtual Awaitable<MfaResult> insert(NewUserMfa mfa) = 0;
  // The next five give NotFound when the user has no enrolment.
  virtual Awaitable<DoneResult> mark_verified(domain::OrgId organization_id, domain::UserId user_id,
                                              domain::Timestamp verified_at) = 0;
  // Counts one failed code (restarting after an expired lock) and sets the lock.
  virtual Awaitable<DoneResult> record_failure(domain::OrgId organization_id,
                                               domain::UserId user_id,
                                               std::optional<domain::Timestamp> locked_until) = 0;
  virtual Awaitable<DoneResult> reset_failures(domain::OrgId organization_id,
                                               domain::UserId user_id) = 0;
  // Also NotFound when the hash is not among the stored ones (an unknown or used code).
  virtual Awaitable<DoneResult> consume_backup_code(domain::OrgId organization_id,
                                                    domain::UserId user_id,
                                                    std::string code_hash) = 0;
  virtual Awaitable<DoneResult> replace_backup_codes(domain::OrgId organization_id,
                                                     domain::UserId user_id,
                                                     std::vector<std::string> code_hashes,
                                                     std::uint32_t remaining) = 0;
  // Succeeds whether or not there was an enrolment.
  virtual Awaitable<DoneResult> remove(domain::OrgId organization_id, domain::UserId user_id) = 0;
};

}  // namespace kestro::app
