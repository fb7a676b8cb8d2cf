// The pure pieces of console authentication (code shapes, rate-limit subjects, backup codes) and
// the refresh window's end, over in-memory ports and a fixed clock.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "application/usecases/auth/auth_common.hpp"
#include "application/usecases/auth/mfa_flows.hpp"
#include "application/usecases/auth/sessions.hpp"
#include "infra/session_token/opaque_token_issuer.hpp"
#include "support/fakes/fake_audit_log_repo.hpp"
#include "support/fakes/fake_clock.hpp"
#include "support/fakes/fake_org_member_repo.hpp"
#include "support/fakes/fake_security_event_repo.hpp"
#include "support/fakes/fake_session_repo.hpp"
#include "support/fakes/fake_user_repo.hpp"
#include "support/run_blocking.hpp"
#include "support/totp_codes.hpp"

namespace kestro::app {
namespace auth_flows_test {
namespace {

using testing_support::run_blocking;

// Accepts exactly six bytes, each one '0' through '9'. A wrong length, a letter, a leading space,
// a non-ASCII byte, and multi-byte sequences all fail.
TEST(SixDigitCode, OnlySixAsciiDigits) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"123456", true},   {"000000", true},  {"12345", false},     {"1234567", false},
      {"12345a", false},  {" 23456", false}, {"12345\xd9", false}, {"", false},
      {"\xd9\xa3\xd9\xa3\xd9\xa3", false},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(is_six_digit_code(code), expected) << code;
}

TEST(EmailRateLimitSubject, FoldsLetterCaseButNotSpaces) {
  // The subject is 32 lowercase hex characters, so the address itself never appears in it. Letter
  // case is folded, but leading and trailing spaces change the subject, so input is not trimmed.
  const std::string plain = email_rate_limit_subject("anna.muller@example.test");
  EXPECT_EQ(plain.size(), 32U);
  EXPECT_EQ(plain.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(email_rate_limit_subject("Anna.MULLER@Example.TEST"), plain);
  // Beyond ASCII: Ü and ü, Σ and σ share a window.
  EXPECT_EQ(email_rate_limit_subject("\xc3\x9c" "ber@x.test"),
            email_rate_limit_subject("\xc3\xbc" "ber@x.test"));
  EXPECT_EQ(email_rate_limit_subject("\xce\xa3@x.test"), email_rate_limit_subject("\xcf\x83@x.test"));
  EXPECT_NE(email_rate_limit_subject(" anna.muller@example.test"), plain);
  EXPECT_NE(email_rate_limit_subject("anna.muller@example.test "), plain);
}

TEST(AddressRateLimitSubject, Ipv6ClientsCountByTheirSlash64) {
  // Dereferencing the parse result assumes each literal below parses.
  const auto subject = [](std::string_view text) {
    return address_rate_limit_subject(*domain::IpAddress::parse(text));
  };
  // IPv4 stays as written, and an IPv4-mapped IPv6 address reduces to the same plain IPv4 text.
  // IPv6 addresses that share their first four groups share a subject, while a different fourth
  // group gives a different one.
  EXPECT_EQ(subject("203.0.113.9"), "203.0.113.9");
  EXPECT_EQ(subject("::ffff:203.0.113.9"), "203.0.113.9");
  EXPECT_EQ(subject("2001:db8:1:2:aaaa::1"), subject("2001:db8:1:2:bbbb::7"));
  EXPECT_NE(subject("2001:db8:1:2::1"), subject("2001:db8:1:3::1"));
}

TEST(BackupCodes, TenCodesOfEightCharactersFromTheAlphabet) {
  // The constants are checked to mean ten codes of eight characters. Every character must come
  // from kBackupCodeAlphabet, and a set of size ten shows this draw held no duplicates.
  auto codes = generate_backup_codes(kBackupCodeCount, kBackupCodeLength);
  ASSERT_TRUE(codes.has_value());
  ASSERT_EQ(codes->size(), 10U);
  std::set<std::string> distinct;
  for (const auto& code : *codes) {
    EXPECT_EQ(code.size(), 8U);
    EXPECT_EQ(code.view().find_first_not_of(kBackupCodeAlphabet), std::string_view::npos);
    distinct.emplace(code.view());
  }
  EXPECT_EQ(distinct.size(), 10U);
}

// The test's own TOTP against the published RFC 6238 SHA-1 vectors (last six digits).
TEST(TestTotp, MatchesThePublishedVectors) {
  // The 20 ASCII bytes serve directly as the secret. Steps use integer division by the 30-second
  // period, for example 59 / 30 = 1 and 1234567890 / 30 = 41152263.
  const std::string key = "12345678901234567890";
  const std::vector<std::uint8_t> secret(key.begin(), key.end());
  EXPECT_EQ(testing_support::totp_code_at_step(secret, 59 / 30), "287082");
  EXPECT_EQ(testing_support::totp_code_at_step(secret, 1111111109 / 30), "081804");
  EXPECT_EQ(testing_support::totp_code_at_step(secret, 1234567890 / 30), "005924");
  // secret_from_uri takes the secret query parameter and must decode it into exactly the ten bytes
  // shown.
  EXPECT_EQ(testing_support::secret_from_uri("otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&issuer=y"),
            (std::vector<std::uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'}));
}

// The constructor wires AuthPorts to the fixture's shared fakes and the fixed clock, then stores
// one user with an Admin membership. Members are initialised before the constructor body runs, so
// every fake and the user already exist when they are assigned.
class RefreshWindow : public testing::Test {
 protected:
  RefreshWindow() {
    ports.clock = clock;
    ports.token_issuer = std::make_shared<infra::OpaqueTokenIssuer>();
    ports.users = users;
    ports.members = members;
    ports.sessions = sessions;
    ports.audit = audit;
    ports.security_events = events;
    users->put(user);
    domain::OrgMember membership{user.organization_id, user.id, domain::Role::Admin};
    run_blocking(members->upsert(std::move(membership)));
  }

  // A session whose refresh window ends `offset` from now; gives its refresh token.
  std::string session_ending(std::chrono::seconds offset) {
    // Only the hash of the refresh token is stored, so refresh_session must hash the presented
    // token to find the row.
    auto refresh = ports.token_issuer->issue_refresh();
    // The access token expired an hour ago, so only the refresh window decides the outcome.
    NewUserSession s{.user_id = user.id,
                     .access_token_hash = "a",
                     .refresh_token_hash = refresh.hash,
                     .expires_at = kNow - std::chrono::hours(1),
                     .refresh_expires_at = kNow + offset};
    EXPECT_TRUE(run_blocking(sessions->insert(std::move(s))).has_value());
    return std::string(refresh.token.view());
  }

  // A fixed instant that FakeClock starts at. Every expected expiry is computed from it.
  static inline const domain::Timestamp kNow{std::chrono::seconds(1'800'000'000)};
  std::shared_ptr<testing_support::FakeClock> clock =
      std::make_shared<testing_support::FakeClock>(kNow);
  std::shared_ptr<testing_support::FakeUserRepo> users =
      std::make_shared<testing_support::FakeUserRepo>();
  std::shared_ptr<testing_support::FakeOrgMemberRepo> members =
      std::make_shared<testing_support::FakeOrgMemberRepo>();
  std::shared_ptr<testing_support::FakeSessionRepo> sessions =
      std::make_shared<testing_support::FakeSessionRepo>();
  std::shared_ptr<testing_support::FakeAuditLogRepo> audit =
      std::make_shared<testing_support::FakeAuditLogRepo>();
  std::shared_ptr<testing_support::FakeSecurityEventRepo> events =
      std::make_shared<testing_support::FakeSecurityEventRepo>();
  AuthPorts ports;
  domain::User user{.id = domain::UserId::new_id(),
                    .organization_id = domain::OrgId::new_id(),
                    .email = "a@b.test"};
};

// Offsets of 0 and -1 must both count as ended, so a window that ends exactly now is already
// closed; only +1 s refreshes. Sessions accumulate in one fixture across all three cases.
TEST_F(RefreshWindow, EndingNowIsEnded) {
  struct Case {
    std::chrono::seconds offset;
    bool refreshed;
  };
  for (const Case c : {Case{std::chrono::seconds(0), false}, Case{std::chrono::seconds(-1), false},
                       Case{std::chrono::seconds(1), true}}) {
    SCOPED_TRACE(c.offset.count());
    const std::string token = session_ending(c.offset);
    auto result = run_blocking(refresh_session(ports, SecretBytes::copy_of(token), "req"));
    if (!c.refreshed) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, RefreshError::Kind::SessionExpired);
      // back() is the newest event, which is this case's, even though earlier cases also recorded
      // events.
      EXPECT_EQ(events->recorded().back().metadata, "{\"reason\":\"refresh_expired\"}");
      continue;
    }
    ASSERT_TRUE(result.has_value());
    // The token comes back byte for byte; the window slides 30 days from now.
    EXPECT_EQ(result->refresh_token.view(), token);
    // The new access expiry is now plus 1800 s. The refresh window becomes now plus 2,592,000 s,
    // which is 30 × 86,400. The loop scans every session because rows from earlier cases are still
    // present.
    EXPECT_EQ(result->expires_at, kNow + std::chrono::seconds(1800));
    bool slid = false;
    for (const auto& s : sessions->all()) {
      if (s.refresh_expires_at == kNow + std::chrono::seconds(2'592'000)) slid = true;
    }
    EXPECT_TRUE(slid);
  }
}

}  // namespace
}  // namespace auth_flows_test
}  // namespace kestro::app
