// POST /v1/auth/mfa/challenge and POST /v1/auth/mfa/verify through the router over PostgreSQL
// and Redis: one attempt per challenge, failure counting and the lock, replayed TOTP codes,
// backup codes and their regeneration.

#include <future>
#include <set>
#include <string>
#include <vector>

#include "api/routes/auth/auth_harness.hpp"
#include "application/ports/mfa_repo.hpp"

namespace kestro::api::auth_test {
namespace mfa_challenge_pgtest {
namespace {

// One AuthEnv is shared by every test in the suite, so each test seeds its own signer and checks
// only that signer's rows instead of counting on empty tables.
class MfaChallenge : public testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new AuthEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  // Set only between SetUpTestSuite and TearDownTestSuite and null outside them; the fixture owns
  // it and deletes it once.
  static AuthEnv* env_;

  struct Signer {
    Seeded who;
    Enrolled mfa;
  };
  // Seeds a Developer and enrols and verifies MFA for them; tests answer challenges for s.who and
  // draw codes from s.mfa, its secret and backup codes.
  static Signer enrolled_signer() {
    Seeded who = seed_signer(*env_, domain::Role::Developer);
    Enrolled mfa = enrol_and_verify(*env_, who);
    return {std::move(who), std::move(mfa)};
  }
  // Reads the enrolment from the repository and throws when the lookup fails or finds no
  // enrolment, so a test that expects the enrolment to be gone must not call this.
  static domain::UserMfa enrolment_of(const Seeded& who) {
    auto found = run_blocking(env_->state->auth.mfa_repo->find(who.org, who.user));
    if (!found || !*found) throw std::runtime_error("no enrolment");
    return std::move(**found);
  }
  // Six digits that are the code of no step near now.
  static std::string wrong_totp(const Enrolled& e) {
    // Collects the codes of the seven steps from three before now to three after, then counts up
    // from 000000 and returns the first zero-padded number not among them; for example, if 000000
    // is one of those codes the result is 000001. At most seven of the million candidates are
    // excluded, so the loop ends.
    const auto step = testing_support::totp_step_of(env_->clock->now());
    std::set<std::string> near;
    for (std::uint64_t s = step - 3; s <= step + 3; ++s) {
      near.insert(testing_support::totp_code_at_step(e.secret, s));
    }
    for (int n = 0;; ++n) {
      std::string text = std::to_string(n);
      // Left-pads with zeros to six characters: n = 42 gives "000042".
      text.insert(0, 6 - text.size(), '0');
      if (!near.contains(text)) return text;
    }
  }
  // The "attempts" of the user's "mfa.failed" events, oldest first.
  static std::vector<std::int64_t> failed_attempts_recorded(const Seeded& who) {
    const auto records = run_blocking(testing_support::records_of(env_->backend, who.org));
    std::vector<std::int64_t> attempts;
    for (const auto& e : records.events) {
      if (e.event_kind == "mfa.failed") {
        attempts.insert(attempts.begin(),
                        boost::json::parse(*e.metadata).at("attempts").as_int64());
      }
    }
    return attempts;
  }
  // Counts over all events of the signer's organization, not just that user's.
  static int events_of_kind(const Seeded& who, std::string_view kind) {
    const auto records = run_blocking(testing_support::records_of(env_->backend, who.org));
    return static_cast<int>(std::ranges::count_if(
        records.events, [&](const auto& e) { return e.event_kind == kind; }));
  }
};
AuthEnv* MfaChallenge::env_ = nullptr;

// Four wrong codes each answer 401 MFA_INVALID; the fifth answers 423 MFA_LOCKED and sets the
// lock.
TEST_F(MfaChallenge, FifthWrongCodeLocksAndARightCodeThenWaits) {
  const Signer s = enrolled_signer();
  const std::string wrong = wrong_totp(s.mfa);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    const auto res = challenge(*env_, stored_challenge(*env_, s.who), wrong);
    ASSERT_EQ(res.status, 401U) << attempt << res.body;
    EXPECT_EQ(error_code(res), "MFA_INVALID");
  }
  const auto locked = challenge(*env_, stored_challenge(*env_, s.who), wrong);
  ASSERT_EQ(locked.status, 423U) << locked.body;
  EXPECT_EQ(error_code(locked), "MFA_LOCKED");
  // Retry-After is in seconds; a value in 881..900 means a lock of about fifteen minutes less the
  // time already spent. A missing header reads as 0 and fails the first check.
  const int retry = std::stoi(locked.header("retry-after").value_or("0"));
  EXPECT_GT(retry, 880);
  EXPECT_LE(retry, 900);
  // Each failure records its running count, including the fifth one that set the lock.
  EXPECT_EQ(failed_attempts_recorded(s.who), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(events_of_kind(s.who, "mfa.locked"), 1);

  // The right code while locked: refused, not counted, the challenge spent all the same.
  const std::string token = stored_challenge(*env_, s.who);
  // The right code is refused while the lock holds: the count stays at 5, but another mfa.locked
  // event is written.
  const auto refused = challenge(*env_, token, next_step_code(*env_, s.mfa));
  EXPECT_EQ(refused.status, 423U);
  EXPECT_EQ(enrolment_of(s.who).failed_attempts, 5U);
  EXPECT_EQ(events_of_kind(s.who, "mfa.locked"), 2);
  // The same token is now SESSION_INVALID, because the refused attempt still spent the challenge.
  EXPECT_EQ(error_code(challenge(*env_, token, next_step_code(*env_, s.mfa))), "SESSION_INVALID");
}

TEST_F(MfaChallenge, ExpiredLockStartsCountingAgain) {
  const Signer s = enrolled_signer();
  // Fakes an expired lock in SQL: five failures, and a lock that ended one second ago.
  run_blocking(testing_support::execute(
      env_->backend, "UPDATE kestro.user_mfa SET failed_attempts = 5, locked_until = now() - "
                     "interval '1 second' WHERE user_id = '" + s.who.user.str() + "'"));
  // A wrong code after the lock has expired counts as attempt 1, not 6, and clears locked_until.
  const auto res = challenge(*env_, stored_challenge(*env_, s.who), wrong_totp(s.mfa));
  EXPECT_EQ(res.status, 401U) << res.body;
  EXPECT_EQ(failed_attempts_recorded(s.who), (std::vector<std::int64_t>{1}));
  const domain::UserMfa after = enrolment_of(s.who);
  EXPECT_EQ(after.failed_attempts, 1U);
  EXPECT_FALSE(after.locked_until.has_value());
  // A right code then clears the count.
  EXPECT_EQ(challenge(*env_, stored_challenge(*env_, s.who), next_step_code(*env_, s.mfa)).status,
            200U);
  EXPECT_EQ(enrolment_of(s.who).failed_attempts, 0U);
}

TEST_F(MfaChallenge, ConcurrentWrongCodesLeaveTheLockOn) {
  const Signer s = enrolled_signer();
  const std::string wrong = wrong_totp(s.mfa);
  std::vector<std::string> tokens;
  // Sixteen challenges are issued in advance so that each concurrent request spends its own token.
  for (int i = 0; i < 16; ++i) tokens.push_back(stored_challenge(*env_, s.who));
  std::vector<std::future<unsigned>> answers;
  for (const auto& token : tokens) {
    // token and wrong are captured by reference; both outlive the futures, because every future is
    // joined by get() below.
    answers.push_back(std::async(std::launch::async, [&token, &wrong] {
      return challenge(*env_, token, wrong).status;
    }));
  }
  int locked = 0;
  for (auto& a : answers) {
    const unsigned status = a.get();
    // Each racing answer is either a counted failure or a refusal under the lock.
    EXPECT_TRUE(status == 401U || status == 423U) << status;
    if (status == 423U) ++locked;
  }
  EXPECT_GE(locked, 1);
  const domain::UserMfa after = enrolment_of(s.who);
  // The checks accept any count from five up and any number of 423 answers from one up; they only
  // require that the lock ends up set and still in the future.
  EXPECT_GE(after.failed_attempts, 5U);
  ASSERT_TRUE(after.locked_until.has_value());
  EXPECT_GT(*after.locked_until, env_->clock->now());
  // Even the right code is refused afterwards, so the race left the lock on.
  EXPECT_EQ(challenge(*env_, stored_challenge(*env_, s.who), next_step_code(*env_, s.mfa)).status,
            423U);
}

// A TOTP code is accepted once; a replay and an older step's code both fail and are counted.
TEST_F(MfaChallenge, TotpCodeServesOnce) {
  const Signer s = enrolled_signer();
  const std::string code = next_step_code(*env_, s.mfa);
  // Six digits with white space around them are that TOTP code.
  const auto first = challenge(*env_, stored_challenge(*env_, s.who), " " + code + "\t");
  ASSERT_EQ(first.status, 200U) << first.body;
  // The same code on a new challenge is refused as MFA_INVALID.
  const auto replayed = challenge(*env_, stored_challenge(*env_, s.who), code);
  EXPECT_EQ(replayed.status, 401U);
  EXPECT_EQ(error_code(replayed), "MFA_INVALID");
  // The current step's code was what verification used: older than the one just accepted.
  const auto older = challenge(*env_, stored_challenge(*env_, s.who), next_step_code(*env_, s.mfa, 0));
  EXPECT_EQ(older.status, 401U);
  // Both refusals counted, as attempts 1 and 2.
  EXPECT_EQ(failed_attempts_recorded(s.who), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(MfaChallenge, UnusableChallengesCountNothing) {
  const Signer s = enrolled_signer();
  const std::string token = stored_challenge(*env_, s.who);
  // One counted failure spends this token and sets the baseline count of 1.
  ASSERT_EQ(challenge(*env_, token, wrong_totp(s.mfa)).status, 401U);
  // None of the four is a live challenge: a spent token, a well-formed token that was never
  // issued, an access token, and an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SpentToken", token},
      {"NeverIssued", "kestro_ch_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"AnAccessToken", s.who.token},
      {"Empty", ""},
  };
  for (const auto& [name, presented] : cases) {
    SCOPED_TRACE(name);
    const auto res = challenge(*env_, presented, next_step_code(*env_, s.mfa));
    EXPECT_EQ(res.status, 401U);
    EXPECT_EQ(error_code(res), "SESSION_INVALID");
  }
  // None of the four cases touched the count, even though each carried the right code.
  EXPECT_EQ(enrolment_of(s.who).failed_attempts, 1U);
}

TEST_F(MfaChallenge, BackupCodesServeOnceAndRegenerationReplacesThem) {
  const Signer s = enrolled_signer();
  // Uses the fourth of the ten backup codes given at enrolment.
  const auto used = challenge(*env_, stored_challenge(*env_, s.who), s.mfa.backup_codes[3]);
  ASSERT_EQ(used.status, 200U) << used.body;
  // Using a backup code lowers the remaining count from 10 to 9.
  EXPECT_EQ(enrolment_of(s.who).backup_codes_remaining, 9U);
  const auto again = challenge(*env_, stored_challenge(*env_, s.who), s.mfa.backup_codes[3]);
  EXPECT_EQ(again.status, 401U);
  EXPECT_EQ(error_code(again), "MFA_INVALID");

  // Regeneration is authorised by the access token issued by the successful challenge.
  const auto regenerated = send(*env_, {.path = "/v1/auth/mfa/backup-codes/regenerate",
                                        .token = text_at(used, "access_token")});
  ASSERT_EQ(regenerated.status, 200U) << regenerated.body;
  std::vector<std::string> fresh;
  const auto regenerated_body = json_of(regenerated);
  for (const auto& c : regenerated_body.at("backup_codes").as_array()) {
    const std::string code(c.as_string());
    EXPECT_EQ(code.size(), 8U);
    // Each new code is eight characters drawn only from lower-case letters and the digits 2 to 7.
    EXPECT_EQ(code.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
    fresh.push_back(code);
  }
  ASSERT_EQ(fresh.size(), 10U);
  EXPECT_EQ(enrolment_of(s.who).backup_codes_remaining, 10U);

  // An old code fails as a wrong code; a new one typed in upper case too; the new one works.
  EXPECT_EQ(challenge(*env_, stored_challenge(*env_, s.who), s.mfa.backup_codes[0]).status, 401U);
  std::string shouted = fresh[0];
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-cased form of a valid new code is refused, so backup codes are compared by case.
  EXPECT_EQ(challenge(*env_, stored_challenge(*env_, s.who), shouted).status, 401U);
  EXPECT_EQ(challenge(*env_, stored_challenge(*env_, s.who), fresh[0]).status, 200U);
  const auto records = run_blocking(testing_support::records_of(env_->backend, s.who.org));
  std::vector<std::string> kinds;
  for (const auto& e : records.events) {
    if (e.event_kind == "mfa.failed") {
      kinds.emplace_back(boost::json::parse(*e.metadata).at("kind").as_string());
    }
  }
  // Three failures in total (the reused fourth code, the replaced first code and the upper-cased
  // one), each recorded with kind backup_code.
  EXPECT_EQ(kinds, (std::vector<std::string>(3, "backup_code")));
}

TEST_F(MfaChallenge, DisabledOrResetUserCannotAnswer) {
  const Signer disabled = enrolled_signer();
  const std::string token = stored_challenge(*env_, disabled.who);
  // The user is disabled after the challenge was issued, and the pending token then answers
  // SESSION_INVALID.
  run_blocking(testing_support::execute(
      env_->backend,
      "UPDATE kestro.users SET status = 'disabled' WHERE id = '" + disabled.who.user.str() + "'"));
  EXPECT_EQ(error_code(challenge(*env_, token, next_step_code(*env_, disabled.mfa))),
            "SESSION_INVALID");

  const Signer reset = enrolled_signer();
  const std::string pending = stored_challenge(*env_, reset.who);
  // Removing the enrolment through the repository also voids a challenge that is already pending.
  run_blocking(env_->state->auth.mfa_repo->remove(reset.who.org, reset.who.user));
  EXPECT_EQ(error_code(challenge(*env_, pending, next_step_code(*env_, reset.mfa))),
            "SESSION_INVALID");
}

// POST /v1/auth/mfa/verify, before and after verification.
TEST_F(MfaChallenge, VerifyRefusesWithoutCountingAnything) {
  // Unlike enrolled_signer, there is no enrolment here, so the first verify answers
  // MFA_NOT_ENROLLED.
  const Seeded who = seed_signer(*env_, domain::Role::Developer);
  const auto verify = [&](const std::string& code) {
    return send(*env_, {.path = "/v1/auth/mfa/verify", .body = "{\"code\":" + json_text(code) + "}",
                        .token = who.token});
  };
  EXPECT_EQ(error_code(verify("123456")), "MFA_NOT_ENROLLED");
  const auto enrol = send(*env_, {.path = "/v1/auth/mfa/enroll", .body = "{}", .token = who.token});
  ASSERT_EQ(enrol.status, 200U);
  const auto secret = testing_support::secret_from_uri(text_at(enrol, "provisioning_uri"));
  const std::string current = testing_support::totp_code_at_step(
      secret, testing_support::totp_step_of(env_->clock->now()));
  // A code of a step at least three away, and not by chance the code of a step near now.
  const auto now_step = testing_support::totp_step_of(env_->clock->now());
  std::set<std::string> near;
  for (auto s = now_step - 3; s <= now_step + 2; ++s) {
    near.insert(testing_support::totp_code_at_step(secret, s));
  }
  std::string two_away;
  for (auto s = now_step + 3; two_away.empty() || near.contains(two_away); ++s) {
    two_away = testing_support::totp_code_at_step(secret, s);
  }
  // Each one is refused: whitespace on either side (which verify does not trim), five or seven
  // characters, a letter, non-ASCII bytes, and a step out of range.
  for (const std::string& code :
       {" " + current, current + " ", current.substr(0, 5), current + "0",
        current.substr(0, 5) + "a", current.substr(0, 5) + "\xd9\xa3", two_away}) {
    const auto res = verify(code);
    EXPECT_EQ(res.status, 401U) << code;
    EXPECT_EQ(error_code(res), "MFA_INVALID");
  }
  // None of these refusals was counted, and the enrolment is still unverified.
  EXPECT_EQ(enrolment_of(who).failed_attempts, 0U);
  EXPECT_FALSE(enrolment_of(who).verified_at.has_value());

  // A pending enrolment under a lock answers 423 with the fixed delay.
  run_blocking(testing_support::execute(
      env_->backend, "UPDATE kestro.user_mfa SET locked_until = now() + interval '10 minutes' "
                     "WHERE user_id = '" + who.user.str() + "'"));
  const auto locked = verify(current);
  EXPECT_EQ(locked.status, 423U);
  // Retry-After is the fixed 900 even though only about ten minutes of lock remain.
  EXPECT_EQ(locked.header("retry-after"), "900");
  run_blocking(testing_support::execute(
      env_->backend,
      "UPDATE kestro.user_mfa SET locked_until = NULL WHERE user_id = '" + who.user.str() + "'"));

  EXPECT_EQ(verify(current).status, 204U);
  // Verification ended this session; a fresh one sees the enrolment verified.
  EXPECT_EQ(verify(current).status, 401U);
  EXPECT_TRUE(enrolment_of(who).verified_at.has_value());
}

}  // namespace
}  // namespace mfa_challenge_pgtest
}  // namespace kestro::api::auth_test
