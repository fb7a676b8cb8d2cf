// The rules that read stored records: the MFA lock and the capability overrides.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "domain/capability_override.hpp"
#include "domain/mfa.hpp"

namespace kestro::domain {
namespace records_test {
namespace {

using std::chrono::microseconds;

// A fixed instant 20,000 days after the Timestamp epoch, so lock checks do not depend on the wall
// clock.
const Timestamp kNow = Timestamp{} + std::chrono::hours(24 * 20000);

// Builds an MFA record in which only locked_until matters; the three ids are fresh and unrelated.
UserMfa mfa_locked_until(std::optional<Timestamp> until) {
  return UserMfa{.id = MfaId::new_id(),
                 .organization_id = OrgId::new_id(),
                 .user_id = UserId::new_id(),
                 .locked_until = until};
}

// The lock holds only while now is strictly earlier than locked_until. A lock ending exactly now
// is over, one ending a microsecond later still holds, and no end time means never locked.
TEST(MfaEnrollmentIsLocked, OnlyStrictlyBeforeTheLockEnds) {
  struct Case {
    std::string name;
    std::optional<Timestamp> locked_until;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"EndsNow", kNow, false},
      {"EndsOneMicrosecondLater", kNow + microseconds(1), true},
      {"EndedOneMicrosecondAgo", kNow - microseconds(1), false},
      {"NeverLocked", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MfaEnrollment::is_locked(mfa_locked_until(c.locked_until), kNow), c.expected);
  }
}

// Builds an override for a fresh user, granted by that same user and stamped kNow; only the
// capability and the effect vary.
CapabilityOverride override_of(Capability capability, CapabilityEffect effect) {
  const UserId user = UserId::new_id();
  return CapabilityOverride{.id = CapabilityOverrideId::new_id(),
                            .organization_id = OrgId::new_id(),
                            .user_id = user,
                            .capability_key = capability,
                            .effect = effect,
                            .reason = "test",
                            .granted_by = user,
                            .created_at = kNow,
                            .updated_at = kNow};
}

const CapabilityOverride kGrantMembers =
    override_of(Capability::ManageMembers, CapabilityEffect::Grant);
const CapabilityOverride kDenyMembers =
    override_of(Capability::ManageMembers, CapabilityEffect::Deny);
const CapabilityOverride kDenyOwnMfa =
    override_of(Capability::ManageOwnMfa, CapabilityEffect::Deny);

struct OverrideCase {
  std::string name;
  Role role;
  std::vector<CapabilityOverride> overrides;
  std::vector<std::string> expected;
};

class ApplyCapabilityOverrides : public testing::TestWithParam<OverrideCase> {};

// Starts from the role's defaults and compares sorted key names. Every grant is applied before any
// deny, so a deny wins wherever it sits in the list. Granting twice adds the capability once.
TEST_P(ApplyCapabilityOverrides, GrantsFirstThenDenies) {
  const OverrideCase& c = GetParam();
  EXPECT_EQ(
      capability_names(apply_capability_overrides(c.role.default_capabilities(), c.overrides)),
      c.expected);
}

// Developer defaults in alphabetical key order, the order capability_names returns them in.
const std::vector<std::string> kDeveloper = {"execute_programmatic_use", "manage_own_api_keys",
                                             "manage_own_mfa", "read_knowledge_spaces",
                                             "view_request_logs"};

INSTANTIATE_TEST_SUITE_P(
    All, ApplyCapabilityOverrides,
    testing::ValuesIn(std::vector<OverrideCase>{
        {"NoOverridesKeepsDefaults", Role::Developer, {}, kDeveloper},
        {"GrantAdds",
         Role::Developer,
         {kGrantMembers},
         {"execute_programmatic_use", "manage_members", "manage_own_api_keys", "manage_own_mfa",
          "read_knowledge_spaces", "view_request_logs"}},
        {"GrantTwiceAddsOnce",
         Role::Developer,
         {kGrantMembers, kGrantMembers},
         {"execute_programmatic_use", "manage_members", "manage_own_api_keys", "manage_own_mfa",
          "read_knowledge_spaces", "view_request_logs"}},
        {"DenyAfterGrantWins", Role::Developer, {kGrantMembers, kDenyMembers}, kDeveloper},
        {"DenyBeforeGrantStillWins", Role::Developer, {kDenyMembers, kGrantMembers}, kDeveloper},
        {"DenyRemovesADefault", Role::Viewer, {kDenyOwnMfa}, {"read_knowledge_spaces"}},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace records_test
}  // namespace kestro::domain
