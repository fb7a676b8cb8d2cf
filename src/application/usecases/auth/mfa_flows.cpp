/*
 * Implements the console MFA flows on top of the AuthPorts bundle. Enrolment seals a fresh TOTP
 * secret and stores it with hashed backup codes; verification marks the enrolment verified and
 * ends the user's sessions; regeneration swaps the backup-code hashes; the challenge exchanges a
 * one-use login token plus a code for a session; an admin reset deletes another member's
 * enrolment. Every flow except the challenge first passes the actor's per-user rate-limit window
 * for its route, and each success writes an audit entry. Hashing runs on the CPU pool when one is
 * configured, otherwise inline. Repository NotFound maps to a flow kind where a flow expects it,
 * and other repository errors become Backend with their text.
 */
#include "application/usecases/auth/mfa_flows.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/ports/clock.hpp"
#include "application/ports/envelope_cipher.hpp"
#include "application/ports/mfa_challenge_store.hpp"
#include "application/ports/mfa_repo.hpp"
#include "application/ports/org_member_repo.hpp"
#include "application/ports/session_repo.hpp"
#include "application/ports/token_issuer.hpp"
#include "application/ports/totp_service.hpp"
#include "application/ports/user_repo.hpp"
#include "application/usecases/admin/generated_secrets.hpp"
#include "common/unicode.hpp"
#include "logging/log.hpp"
#include "runtime/cpu_pool.hpp"

namespace kestro::app {
namespace mfa_flows_local {
namespace {

using Kind = MfaFlowError::Kind;
constexpr std::string_view kMfaLogTarget = "auth.mfa";
// Unique index whose violation on insert means the user already has an enrolment in this
// organization. Only this index is mapped to AlreadyEnrolled; any other insert error stays
// Backend.
constexpr std::string_view kMfaIndex = "user_mfa_org_user_uidx";
// Dimension name passed both to the limiter and to the rate-limited event.
constexpr std::string_view kUserDimension = "user";

// Backend error carrying the repository's display text, used wherever a repository failure has no
// flow-specific meaning.
MfaFlowError repo_failure(const RepositoryError& error) {
  return MfaFlowError::backend(repository_error_text(error));
}

// The per-user window of an MFA route; a limiter failure lets the request through.
Awaitable<std::optional<MfaFlowError>> check_user_window(const AuthPorts& ports,
                                                         const MfaActor& actor,
                                                         AuthRateLimitRule rule) {
  // The window subject is the user id string alone, combined with the route carried in the rule.
  const std::string subject = actor.user_id.str();
  const AuthRateLimitOutcome outcome =
      co_await check_auth_rate_limit(ports, kUserDimension, subject, rule);
  // Allowed and limiter-failure outcomes both fall through here, which is what makes the window
  // fail open; only Limited is reported.
  if (outcome.kind != AuthRateLimitOutcome::Kind::Limited) co_return std::nullopt;
  // The rate-limited event is recorded before the error is returned, carrying the route, the
  // dimension and the retry-after.
  co_await record_auth_rate_limited(ports, actor.organization_id, actor.user_id, actor.request_id,
                                    rule.route, kUserDimension, outcome.retry_after_secs);
  co_return MfaFlowError::rate_limited(outcome.retry_after_secs);
}

Awaitable<void> audit_mfa(const AuthPorts& ports, const MfaActor& actor, std::string action,
                          std::string resource_id) {
  // Every MFA audit entry names the acting user as principal with resource type user_mfa. The
  // resource_id is the user acted on, which differs from the actor only for an admin reset.
  NewAuditLogEntry entry{
      .organization_id = actor.organization_id,
      .actor_principal_id = actor.user_id.str(),
      .actor_type = domain::AuditActorType::User,
      .action = std::move(action),
      .resource_type = "user_mfa",
      .resource_id = std::move(resource_id),
      .request_id = actor.request_id,
  };
  co_await emit_auth_audit(ports, std::move(entry));
}

Awaitable<void> record_mfa_locked(const AuthPorts& ports, domain::OrgId org, domain::UserId user,
                                  std::optional<std::string> request_id) {
  NewSecurityEvent event{
      .organization_id = std::move(org),
      .request_id = std::move(request_id),
      .user_id = std::move(user),
      .event_kind = "mfa.locked",
      .severity = domain::Severity::High,
      .decision = domain::SecurityDecision::Block,
  };
  co_await emit_auth_security_event(ports, std::move(event));
}

// Whether `code` is the TOTP code of a step later than any this user had accepted: a code seen
// once is refused for the rest of its window. The secret is wiped on every path.
// `claim_fails_open`: a store that cannot record the step is logged and the code accepted.
Awaitable<std::expected<bool, MfaFlowError>> check_totp(const AuthPorts& ports,
                                                        const domain::UserMfa& enrolment,
                                                        std::string_view code,
                                                        bool claim_fails_open) {
  // Opened under the same purpose enroll_mfa seals with; a corrupt or mismatched envelope surfaces
  // as Backend, not as a wrong code.
  auto secret = ports.mfa_cipher->open(kMfaSecretsPurpose, enrolment.secret_envelope);
  if (!secret) co_return std::unexpected(MfaFlowError::backend(envelope_error_text(secret.error())));
  // The clear secret is wiped straight after verify_step and before any co_await, so it is never
  // held across a suspension.
  auto step = ports.totp->verify_step(secret->bytes(), code);
  secret->wipe();
  if (!step) co_return std::unexpected(MfaFlowError::backend(totp_error_text(step.error())));
  // A wrong code returns false without touching the step store, so only codes that verify claim a
  // step.
  if (!*step) co_return false;
  // The store's answer becomes the result, so a step it has already recorded turns a correct code
  // into false.
  auto claimed = co_await ports.challenge_store->claim_totp_step(enrolment.user_id, **step);
  if (!claimed) {
    // The challenge route passes false, so a store outage there fails the login as Backend; the
    // verify route passes true.
    if (!claim_fails_open) {
      co_return std::unexpected(MfaFlowError::backend(challenge_store_error_text(claimed.error())));
    }
    logging::error(kMfaLogTarget, "totp step not recorded (fail-open)",
                   {{"reason", claimed.error().display()}, {"user_id", enrolment.user_id.str()}});
    co_return true;
  }
  co_return *claimed;
}

// The stored hash `code` matches, tried in stored order; nullopt when none does.
Awaitable<std::expected<std::optional<std::string>, MfaFlowError>> match_backup_code(
    const AuthPorts& ports, const std::vector<std::string>& hashes, std::string_view code) {
  // The lambda captures the hasher and hashes by reference; this holds because the coroutine
  // awaits the pool task before its locals go away.
  const PasswordHasher& hasher = *ports.secret_hasher;
  auto search = [&hasher, &hashes, code]()
      -> std::expected<std::optional<std::string>, PasswordHasherError> {
    // Hashes are verified one by one, so the cost of a miss grows with the stored count: with ten
    // codes, a wrong one runs ten verifications. A hasher error on any hash aborts the search
    // rather than skipping that hash.
    for (const std::string& hash : hashes) {
      auto ok = hasher.verify(code, hash);
      if (!ok) return std::unexpected(ok.error());
      // The matched hash string itself is returned so the caller can consume exactly that entry.
      if (*ok) return hash;
    }
    return std::nullopt;
  };
  std::expected<std::optional<std::string>, PasswordHasherError> found;
  // With a CPU pool the verifications run off the calling executor; without one they run inline
  // and block it for their duration.
  if (ports.cpu_pool) {
    found = co_await runtime::run_on(*ports.cpu_pool, std::move(search));
  } else {
    found = search();
  }
  if (!found) {
    co_return std::unexpected(MfaFlowError::backend(backup_code_hasher_error_text(found.error())));
  }
  co_return std::move(*found);
}

// Fresh codes and their hashes; nothing of them survives a failure.
Awaitable<std::expected<std::pair<std::vector<SecretBytes>, std::vector<std::string>>, MfaFlowError>>
fresh_backup_codes(const AuthPorts& ports) {
  auto codes = generate_backup_codes(kBackupCodeCount, kBackupCodeLength);
  if (!codes) co_return std::unexpected(MfaFlowError::backend("rng: " + codes.error()));
  // Hashing happens before anything is stored, and the clear codes stay in SecretBytes until the
  // caller receives them.
  auto hashes = co_await hash_backup_codes(ports, *codes);
  if (!hashes) {
    co_return std::unexpected(MfaFlowError::backend(backup_code_hasher_error_text(hashes.error())));
  }
  co_return std::pair{std::move(*codes), std::move(*hashes)};
}

// One role ranks above another when it comes earlier: owner, admin, operator, developer, viewer.
bool ranks_above(domain::Role a, domain::Role b) {
  // Compares the underlying enum values: a smaller value ranks higher. Equal roles do not rank
  // above each other, so an admin may reset another admin.
  return static_cast<int>(domain::Role::Value(a)) < static_cast<int>(domain::Role::Value(b));
}

}  // namespace
}  // namespace mfa_flows_local

std::expected<std::vector<SecretBytes>, std::string> generate_backup_codes(std::size_t count,
                                                                           std::size_t length) {
  // One random byte per output character, drawn in a single fill: with the defaults, 10 codes
  // times 8 characters needs 80 bytes.
  SecretBytes random(count * length);
  if (auto filled = fill_random(random.bytes()); !filled) {
    return std::unexpected(std::string("OsRng falló al emitir entropía"));
  }
  std::vector<SecretBytes> codes;
  codes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    SecretBytes code(length);
    for (std::size_t j = 0; j < length; ++j) {
      // Byte modulo 32 indexes the 32-character alphabet; since 256 is a multiple of 32, each
      // character is equally likely. A byte of 71 gives 71 % 32 = 7, the eighth character, h.
      code.bytes()[j] =
          static_cast<std::uint8_t>(kBackupCodeAlphabet[random.bytes()[i * length + j] % 32]);
    }
    codes.push_back(std::move(code));
  }
  return codes;
}

Awaitable<std::expected<std::vector<std::string>, PasswordHasherError>> hash_backup_codes(
    const AuthPorts& ports, const std::vector<SecretBytes>& codes) {
  const PasswordHasher& hasher = *ports.secret_hasher;
  // Hashes are produced in code order, so index i of the result belongs to code i.
  auto hash_all = [&hasher, &codes]() -> std::expected<std::vector<std::string>, PasswordHasherError> {
    std::vector<std::string> hashes;
    hashes.reserve(codes.size());
    for (const SecretBytes& code : codes) {
      auto hashed = hasher.hash(code.view());
      // The first hasher failure discards the hashes made so far.
      if (!hashed) return std::unexpected(hashed.error());
      hashes.push_back(std::move(*hashed));
    }
    return hashes;
  };
  if (!ports.cpu_pool) co_return hash_all();
  auto hashed = co_await runtime::run_on(*ports.cpu_pool, std::move(hash_all));
  co_return hashed;
}

Awaitable<std::expected<NewMfaEnrollment, MfaFlowError>> enroll_mfa(const AuthPorts& ports,
                                                                     MfaActor actor) {
  // The rate limit is checked before any secret is generated, so a limited request costs no
  // randomness or hashing.
  if (auto limited = co_await mfa_flows_local::check_user_window(ports, actor, kMfaEnrollLimit)) {
    co_return std::unexpected(std::move(*limited));
  }
  auto secret = ports.totp->generate_secret();
  if (!secret) co_return std::unexpected(MfaFlowError::backend(totp_error_text(secret.error())));
  // The URI embeds the clear secret, which is why it travels as SecretBytes. It is built before
  // the secret is moved into seal.
  auto uri = ports.totp->provisioning_uri(secret->bytes(), actor.email, kTotpIssuerLabel);
  if (!uri) co_return std::unexpected(MfaFlowError::backend(totp_error_text(uri.error())));
  // seal takes the secret and wipes it whatever the outcome.
  auto envelope = ports.mfa_cipher->seal(kMfaSecretsPurpose, std::move(*secret));
  if (!envelope) {
    co_return std::unexpected(MfaFlowError::backend(envelope_error_text(envelope.error())));
  }
  // Backup codes are generated after sealing; a failure here returns before anything is written.
  auto codes = co_await mfa_flows_local::fresh_backup_codes(ports);
  if (!codes) co_return std::unexpected(std::move(codes.error()));

  NewUserMfa record{actor.organization_id, actor.user_id, std::move(*envelope),
                    std::move(codes->second)};
  // The insert is the only write. A second enrolment for the same user and organization hits the
  // unique index and becomes AlreadyEnrolled.
  auto inserted = co_await ports.mfa->insert(std::move(record));
  if (!inserted) {
    if (inserted.error().is_unique_violation(mfa_flows_local::kMfaIndex)) {
      co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::AlreadyEnrolled));
    }
    co_return std::unexpected(mfa_flows_local::repo_failure(inserted.error()));
  }
  co_await mfa_flows_local::audit_mfa(ports, actor, "mfa.enrolled", actor.user_id.str());
  // The clear URI and codes leave only in this result; storage keeps just the envelope and the
  // hashes.
  co_return NewMfaEnrollment{std::move(*uri), std::move(codes->first)};
}

Awaitable<std::expected<void, MfaFlowError>> verify_mfa(const AuthPorts& ports, MfaActor actor,
                                                        std::string code) {
  if (auto limited = co_await mfa_flows_local::check_user_window(ports, actor, kMfaVerifyLimit)) {
    co_return std::unexpected(std::move(*limited));
  }
  // A single now is used both for the lock check and as the verified_at value.
  const domain::Timestamp now = ports.clock->now();
  auto found = co_await ports.mfa->find(actor.organization_id, actor.user_id);
  if (!found) {
    // Repository NotFound and an empty result both mean no enrolment.
    if (found.error().kind == RepositoryError::Kind::NotFound) {
      co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::NotEnrolled));
    }
    co_return std::unexpected(mfa_flows_local::repo_failure(found.error()));
  }
  if (!*found) co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::NotEnrolled));
  const domain::UserMfa& enrolment = **found;
  // AlreadyVerified is checked before the lock, so a verified enrolment never reports Locked on
  // this route.
  if (enrolment.verified_at)
    co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::AlreadyVerified));
  if (domain::MfaEnrollment::is_locked(enrolment, now)) {
    co_return std::unexpected(
        MfaFlowError{MfaFlowError::Kind::Locked, kVerifyLockedRetrySecs, std::nullopt, {}});
  }

  // Verification counts no failure: only the route's window bounds guessing.
  // The verify route works without the store, as it does without its rate limit.
  auto valid = co_await mfa_flows_local::check_totp(ports, enrolment, code, true);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  if (!*valid) co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::InvalidCode));

  // The enrolment is marked verified before sessions are revoked; if revocation then fails, it
  // stays verified and the call still succeeds.
  auto marked = co_await ports.mfa->mark_verified(actor.organization_id, actor.user_id, now);
  if (!marked) {
    if (marked.error().kind == RepositoryError::Kind::NotFound) {
      co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::NotEnrolled));
    }
    co_return std::unexpected(mfa_flows_local::repo_failure(marked.error()));
  }
  auto revoked = co_await ports.sessions->revoke_all_for_user(actor.user_id);
  if (!revoked) {
    logging::error(mfa_flows_local::kMfaLogTarget,
                   "revoke_all_for_user failed after mfa.verified (fail-soft)",
                   {{"reason", revoked.error().display()}, {"user_id", actor.user_id.str()}});
  }
  co_await mfa_flows_local::audit_mfa(ports, actor, "mfa.verified", actor.user_id.str());
  co_return std::expected<void, MfaFlowError>{};
}

Awaitable<std::expected<std::vector<SecretBytes>, MfaFlowError>> regenerate_backup_codes(
    const AuthPorts& ports, MfaActor actor) {
  if (auto limited =
          co_await mfa_flows_local::check_user_window(ports, actor, kMfaBackupCodesLimit)) {
    co_return std::unexpected(std::move(*limited));
  }
  auto found = co_await ports.mfa->find(actor.organization_id, actor.user_id);
  if (!found) {
    if (found.error().kind == RepositoryError::Kind::NotFound) {
      co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::NotEnrolled));
    }
    co_return std::unexpected(mfa_flows_local::repo_failure(found.error()));
  }
  // An enrolment that is not yet verified counts as NotEnrolled, so codes can only be regenerated
  // after TOTP has been verified.
  if (!*found || !(*found)->verified_at) {
    co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::NotEnrolled));
  }
  auto codes = co_await mfa_flows_local::fresh_backup_codes(ports);
  if (!codes) co_return std::unexpected(std::move(codes.error()));
  // The remaining count equals the number of fresh hashes, 10 with the defaults, and is written
  // together with them.
  const auto remaining = static_cast<std::uint32_t>(codes->second.size());
  auto replaced = co_await ports.mfa->replace_backup_codes(
      actor.organization_id, actor.user_id, std::move(codes->second), remaining);
  if (!replaced) {
    if (replaced.error().kind == RepositoryError::Kind::NotFound) {
      co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::NotEnrolled));
    }
    co_return std::unexpected(mfa_flows_local::repo_failure(replaced.error()));
  }
  co_await mfa_flows_local::audit_mfa(ports, actor, "mfa.backup_codes.regenerated",
                                      actor.user_id.str());
  co_return std::move(codes->first);
}

Awaitable<std::expected<LoginSession, MfaFlowError>> mfa_challenge(const AuthPorts& ports,
                                                                   MfaChallengeInput input) {
  const domain::Timestamp now = ports.clock->now();
  std::string key = ports.token_issuer->hash(input.challenge_token);
  // A store error is Backend; an empty result is SessionInvalid, with no event and no failure
  // counted.
  auto taken = co_await ports.challenge_store->take(std::move(key));
  if (!taken) co_return std::unexpected(MfaFlowError::backend(taken.error().display()));
  if (!*taken) co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::SessionInvalid));
  const domain::UserId user_id = (*taken)->user_id;
  const domain::OrgId org = (*taken)->organization_id;

  auto user = co_await ports.users->find_by_id(user_id);
  if (!user) co_return std::unexpected(mfa_flows_local::repo_failure(user.error()));
  // A user who is missing or no longer Active when the challenge is presented cannot finish the
  // login.
  if (!*user || (*user)->status != domain::UserStatus::Active) {
    co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::SessionInvalid));
  }
  auto role = co_await ports.members->role_of(org, user_id);
  if (!role) co_return std::unexpected(mfa_flows_local::repo_failure(role.error()));
  // A missing membership in the challenge's organization is reported as Backend with
  // kNoMembershipText, not as SessionInvalid.
  if (!*role) co_return std::unexpected(MfaFlowError::backend(std::string(kNoMembershipText)));
  auto found = co_await ports.mfa->find(org, user_id);
  if (!found) co_return std::unexpected(mfa_flows_local::repo_failure(found.error()));
  // An enrolment that was removed, or is not verified, makes the challenge invalid.
  if (!*found || !(*found)->verified_at) {
    co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::SessionInvalid));
  }
  const domain::UserMfa& enrolment = **found;
  // A lock already in force refuses before any code is checked and emits mfa.locked on each
  // attempt. The error carries the lock's end rather than a retry-after.
  if (domain::MfaEnrollment::is_locked(enrolment, now)) {
    co_await mfa_flows_local::record_mfa_locked(ports, org, user_id, input.request_id);
    co_return std::unexpected(
        MfaFlowError{MfaFlowError::Kind::Locked, 0, enrolment.locked_until, {}});
  }

  // Surrounding whitespace is trimmed here, unlike in verify_mfa. A code is_six_digit_code accepts
  // is tried only as TOTP; anything else is tried only against the backup-code hashes.
  const std::string_view code = common::trim_white_space(input.code.view());
  const bool is_totp = is_six_digit_code(code);
  bool ok = false;
  std::optional<std::string> matched_hash;
  if (is_totp) {
    // false: on this route a step-store failure fails the challenge instead of accepting the code.
    auto valid = co_await mfa_flows_local::check_totp(ports, enrolment, code, false);
    if (!valid) co_return std::unexpected(std::move(valid.error()));
    ok = *valid;
  } else {
    auto matched =
        co_await mfa_flows_local::match_backup_code(ports, enrolment.backup_codes_hashed, code);
    if (!matched) co_return std::unexpected(std::move(matched.error()));
    matched_hash = std::move(*matched);
    ok = matched_hash.has_value();
  }
  // The clear code is wiped once the check is done, before the repository writes and events that
  // follow.
  input.code.wipe();

  if (ok) {
    MfaRepo::DoneResult cleared;
    // A good TOTP clears the failure count; a good backup code is consumed by its exact stored
    // hash.
    if (is_totp) {
      cleared = co_await ports.mfa->reset_failures(org, user_id);
    } else {
      cleared = co_await ports.mfa->consume_backup_code(org, user_id, *matched_hash);
    }
    if (!cleared) {
      // Another request spent the same backup code first: this one had a used code.
      if (is_totp || cleared.error().kind != RepositoryError::Kind::NotFound) {
        co_return std::unexpected(mfa_flows_local::repo_failure(cleared.error()));
      }
      // Dropping to the failure branch means the request that lost the race is counted as a wrong
      // attempt.
      ok = false;
    }
  }
  if (!ok) {
    const MfaLockRule rule{kChallengeLockThreshold, kChallengeLockDuration};
    // The repository counts the failure under the rule and returns the tally; a set locked_until
    // means this failure reached the threshold.
    auto tally = co_await ports.mfa->record_failure(org, user_id, rule);
    if (!tally) co_return std::unexpected(mfa_flows_local::repo_failure(tally.error()));
    // The metadata is hand-built JSON holding only a fixed word and a number, e.g.
    // {"kind":"backup_code","attempts":3} for a third consecutive failure with a backup code.
    std::string metadata = std::string("{\"kind\":\"") + (is_totp ? "totp" : "backup_code") +
                           "\",\"attempts\":" + std::to_string(tally->failed_attempts) + "}";
    NewSecurityEvent failed{
        .organization_id = org,
        .request_id = input.request_id,
        .user_id = user_id,
        .event_kind = "mfa.failed",
        .severity = domain::Severity::Low,
        .decision = domain::SecurityDecision::Log,
        .metadata = std::move(metadata),
    };
    co_await emit_auth_security_event(ports, std::move(failed));
    // When this failure locked the enrolment, both mfa.failed and mfa.locked are emitted, and the
    // caller gets Locked instead of InvalidCode.
    if (tally->locked_until) {
      co_await mfa_flows_local::record_mfa_locked(ports, org, user_id, input.request_id);
      co_return std::unexpected(
          MfaFlowError{MfaFlowError::Kind::Locked, 0, tally->locked_until, {}});
    }
    co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::InvalidCode));
  }

  // The session takes the email and role from the reads above, not from the challenge, and uses
  // the same now as the lock check.
  NewConsoleSession request{user_id, org, (*user)->email, **role, std::move(input.user_agent),
                            std::move(input.request_id)};
  auto session = co_await issue_console_session(ports, std::move(request), now);
  if (!session) co_return std::unexpected(MfaFlowError::backend(std::move(session.error())));
  co_return std::move(*session);
}

Awaitable<std::expected<void, MfaFlowError>> admin_reset_mfa(const AuthPorts& ports,
                                                             MfaActor actor,
                                                             domain::UserId target) {
  // Self-reset is refused before the rate-limit window is checked.
  if (target == actor.user_id)
    co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::SelfReset));
  if (auto limited =
          co_await mfa_flows_local::check_user_window(ports, actor, kMfaAdminResetLimit)) {
    co_return std::unexpected(std::move(*limited));
  }
  auto user = co_await ports.users->find_by_id(target);
  // User lookup errors get a "users: " prefix instead of going through repository_error_text.
  if (!user) co_return std::unexpected(MfaFlowError::backend("users: " + user.error().display()));
  // A target in another organization is reported exactly like a missing one.
  if (!*user || (*user)->organization_id != actor.organization_id) {
    co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::NotFound));
  }
  auto role = co_await ports.members->role_of(actor.organization_id, target);
  if (!role) co_return std::unexpected(mfa_flows_local::repo_failure(role.error()));
  // A target with no membership skips the rank check. A ranked target passes only when its role is
  // equal to or below the actor's.
  if (*role && mfa_flows_local::ranks_above(**role, actor.role)) {
    co_return std::unexpected(MfaFlowError::of(MfaFlowError::Kind::RoleDenied));
  }
  // The enrolment is removed before sessions are revoked; a revoke failure is only logged, and the
  // reset still reports success.
  auto removed = co_await ports.mfa->remove(actor.organization_id, target);
  if (!removed) co_return std::unexpected(mfa_flows_local::repo_failure(removed.error()));
  auto revoked = co_await ports.sessions->revoke_all_for_user(target);
  if (!revoked) {
    logging::error(mfa_flows_local::kMfaLogTarget,
                   "revoke_all_for_user failed after mfa.admin_reset (fail-soft)",
                   {{"reason", revoked.error().display()}, {"user_id", target.str()}});
  }
  // Writes both an audit entry (actor as principal, target as resource) and a High-severity
  // security event naming the target.
  co_await mfa_flows_local::audit_mfa(ports, actor, "mfa.admin_reset", target.str());
  NewSecurityEvent event{
      .organization_id = actor.organization_id,
      .request_id = actor.request_id,
      .user_id = target,
      .event_kind = "mfa.admin_reset",
      .severity = domain::Severity::High,
      .decision = domain::SecurityDecision::Allow,
  };
  co_await emit_auth_security_event(ports, std::move(event));
  co_return std::expected<void, MfaFlowError>{};
}

}  // namespace kestro::app
