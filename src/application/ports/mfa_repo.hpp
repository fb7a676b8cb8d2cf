#pragma once

// TOTP enrolments, one per user and organization. PgMfaRepo in production.

#include <chrono>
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

// When wrong codes lock an enrolment: the failure that brings the count to `threshold` or more
// locks it for `duration`. The caller owns both numbers.
struct MfaLockRule {
  std::uint32_t threshold;
  std::chrono::seconds duration;
};

// The enrolment's failure state right after one failure was counted.
struct MfaFailureTally {
  std::uint32_t failed_attempts = 0;
  std::optional<domain::Timestamp> locked_until{};

  friend bool operator==(const MfaFailureTally&, const MfaFailureTally&) = default;
};

class MfaRepo {
 public:
  using FindResult = std::expected<std::optional<domain::UserMfa>, RepositoryError>;
  using MfaResult = std::expected<domain::UserMfa, RepositoryError>;
  using TallyResult = std::expected<MfaFailureTally, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;

  virtual ~MfaRepo() = default;

  // The user's enrolment, or nullopt. Reads only.
  virtual Awaitable<FindResult> find(domain::OrgId organization_id, domain::UserId user_id) = 0;
  // A new unverified enrolment with counters at 0 and as many remaining codes as hashes.
  // UniqueViolation "user_mfa_org_user_uidx" when the user is already enrolled.
  virtual Awaitable<MfaResult> insert(NewUserMfa mfa) = 0;
  // The next five give NotFound when the user has no enrolment.
  // Sets verified_at and clears the failure count and lock.
  virtual Awaitable<DoneResult> mark_verified(domain::OrgId organization_id, domain::UserId user_id,
                                              domain::Timestamp verified_at) = 0;
  // Counts one wrong code and decides the lock in the same statement, on the database clock:
  // the count restarts at 1 after an expired lock, a lock in force is kept, and otherwise the
  // count reaching `rule.threshold` locks for `rule.duration`. Concurrent calls each count once
  // and none clears a lock in force. Gives the state it left.
  virtual Awaitable<TallyResult> record_failure(domain::OrgId organization_id,
                                                domain::UserId user_id, MfaLockRule rule) = 0;
  // Clears the failure count and lock.
  virtual Awaitable<DoneResult> reset_failures(domain::OrgId organization_id,
                                               domain::UserId user_id) = 0;
  // Removes the hash, recounts the remaining codes and clears the failure count and lock. Also
  // NotFound when the hash is not among the stored ones (an unknown or used code), so of two
  // concurrent uses of one code only the first succeeds.
  virtual Awaitable<DoneResult> consume_backup_code(domain::OrgId organization_id,
                                                    domain::UserId user_id,
                                                    std::string code_hash) = 0;
  // Writes the list and count as given (a count beyond the column's range is stored as its
  // maximum); the failure state stays.
  virtual Awaitable<DoneResult> replace_backup_codes(domain::OrgId organization_id,
                                                     domain::UserId user_id,
                                                     std::vector<std::string> code_hashes,
                                                     std::uint32_t remaining) = 0;
  // Deletes the enrolment; succeeds whether or not there was one.
  virtual Awaitable<DoneResult> remove(domain::OrgId organization_id, domain::UserId user_id) = 0;
};

}  // namespace kestro::app
