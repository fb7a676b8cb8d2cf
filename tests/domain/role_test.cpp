/*
 * Checks the role and capability vocabulary: exact-match parsing of role words and capability
 * keys, their numeric codes, and the default capability set each role starts from. Default sets
 * are compared through capability_names. Its output in these expectations is sorted by key, so the
 * expected lists are written alphabetically.
 */
#include "domain/role.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestro::domain {
namespace role_test {
namespace {

struct RoleParseCase {
  std::string name;
  std::string text;
  std::optional<Role> expected;
};

// Parsing is exact: a capital letter, a leading blank, a plural or an empty string all give
// nullopt.
TEST(RoleParse, AcceptsExactlyTheFiveWords) {
  const std::vector<RoleParseCase> cases = {
      {"Owner", "owner", Role::Owner},
      {"Admin", "admin", Role::Admin},
      {"Operator", "operator", Role::Operator},
      {"Developer", "developer", Role::Developer},
      {"Viewer", "viewer", Role::Viewer},
      {"CapitalFirstLetter", "Owner", std::nullopt},
      {"LeadingBlank", " owner", std::nullopt},
      {"Plural", "owners", std::nullopt},
      {"Empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Role::parse(c.text), c.expected);
  }
  // Pins viewer's numeric code at 4.
  EXPECT_EQ(Role::parse("viewer")->code(), 4);
}

struct CapabilityParseCase {
  std::string name;
  std::string text;
  std::optional<Capability> expected;
};

// Keys are matched exactly, with no trimming or case folding. The table spans the first key, code
// 0, and the last one.
TEST(CapabilityParse, AcceptsExactlyTheKeys) {
  const std::vector<CapabilityParseCase> cases = {
      {"First", "transfer_ownership", Capability::TransferOwnership},
      {"SystemKey", "configure_velmora", Capability::ConfigureVelmora},
      {"Last", "manage_oracle", Capability::ManageOracle},
      {"TrailingBlank", "manage_i18n ", std::nullopt},
      {"UpperCase", "MANAGE_I18N", std::nullopt},
      {"Unknown", "manage_everything", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Capability::parse(c.text), c.expected);
  }
  EXPECT_EQ(Capability::parse("configure_velmora")->code(), 16);
}

// There are 23 capabilities with codes 0 to 22. Each code's key must parse back to the same
// capability and report the same code, so a change to only one side of the key table fails here.
TEST(CapabilityKey, EveryKeyParsesBackToItsCapability) {
  ASSERT_EQ(Capability::size(), 23u);
  for (std::uint8_t code = 0; code < Capability::size(); ++code) {
    // The uint8_t loop value is cast to the enumerator type and then converted to a Capability.
    const Capability c = static_cast<Capability::Value>(code);
    SCOPED_TRACE(std::string(c.key()));
    EXPECT_EQ(Capability::parse(c.key()), c);
    EXPECT_EQ(c.code(), code);
  }
}

struct DefaultsCase {
  std::string name;
  Role role;
  std::vector<std::string> expected;  // capability_names of the default set
};

TEST(RoleDefaultCapabilities, MatchTheRoleTable) {
  const std::vector<DefaultsCase> cases = {
      {"Operator",
       Role::Operator,
       {"execute_programmatic_use", "manage_own_api_keys", "manage_own_mfa",
        "read_knowledge_spaces", "view_audit_logs", "view_request_logs", "view_security_events"}},
      {"Developer",
       Role::Developer,
       {"execute_programmatic_use", "manage_own_api_keys", "manage_own_mfa",
        "read_knowledge_spaces", "view_request_logs"}},
      {"Viewer", Role::Viewer, {"manage_own_mfa", "read_knowledge_spaces"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capability_names(c.role.default_capabilities()), c.expected);
  }
}

// Owner holds all 23 capabilities; its first four names and its last name, in alphabetical order,
// pin the sort. Admin holds 19, so it lacks exactly the four checked below.
TEST(RoleDefaultCapabilities, OwnerHoldsAllAndAdminAllButFour) {
  const CapabilitySet owner = Role(Role::Owner).default_capabilities();
  EXPECT_EQ(owner.size(), 23u);
  const auto names = capability_names(owner);
  ASSERT_EQ(names.size(), 23u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"configure_velmora", "delete_organization",
                                      "execute_programmatic_use", "manage_budgets"}));
  EXPECT_EQ(names.back(), "view_security_events");

  const CapabilitySet admin = Role(Role::Admin).default_capabilities();
  EXPECT_EQ(admin.size(), 19u);
  for (Capability c : {Capability::TransferOwnership, Capability::DeleteOrganization,
                       Capability::ManageFinancialCap, Capability::ManageDebugCapture}) {
    EXPECT_FALSE(admin.contains(c)) << c;
  }
  EXPECT_TRUE(admin.contains(Capability::ManageKnowledgeSpaces));
}

// ManageKnowledgeSpaces is in Admin's defaults but in no lower role's.
TEST(RoleDefaultCapabilities, NoRoleBelowAdminManagesKnowledgeSpaces) {
  for (Role r : {Role::Operator, Role::Developer, Role::Viewer}) {
    EXPECT_FALSE(r.default_capabilities().contains(Capability::ManageKnowledgeSpaces)) << r;
  }
}

TEST(CapabilityNames, OfAnEmptySetIsEmpty) {
  EXPECT_TRUE(capability_names(CapabilitySet{}).empty());
}

// A second insert of the same capability is a no-op, and erasing the one member leaves the set
// empty.
TEST(CapabilitySet, InsertingTwiceKeepsOneMember) {
  CapabilitySet set;
  set.insert(Capability::ManageMembers);
  set.insert(Capability::ManageMembers);
  EXPECT_EQ(set.size(), 1u);
  set.erase(Capability::ManageMembers);
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace role_test
}  // namespace kestro::domain
