// The override snapshot of the audit trail: the database stores it as jsonb, which reorders
// members, so its exact text is pinned here.

#include <gtest/gtest.h>

#include <chrono>

#include "api/routes/admin_access/capability_routes.hpp"

namespace kestro::api {
namespace override_audit_json_test {
namespace {

// Only the fields set here are filled, and expires_at is left unset; the first test shows an unset
// expiry written as a JSON null. The reason holds embedded quotes so the snapshot's string
// escaping is exercised.
domain::CapabilityOverride sample() {
  return domain::CapabilityOverride{
      .id = *domain::CapabilityOverrideId::parse("cap_aaaaaaaaaaaaaaaaaaaaaaaaaa"),
      .organization_id = *domain::OrgId::parse("org_bbbbbbbbbbbbbbbbbbbbbbbbbb"),
      .user_id = *domain::UserId::parse("usr_cccccccccccccccccccccccccc"),
      .capability_key = domain::Capability::ManageBudgets,
      .effect = domain::CapabilityEffect::Grant,
      .reason = "needs \"budgets\"",
      .granted_by = *domain::UserId::parse("usr_dddddddddddddddddddddddddd")};
}

TEST(OverrideAuditJson, MembersInKeyOrderAndNullExpiry) {
  // Exact text comparison: the members must come sorted by key, organization_id and user_id must
  // not appear at all, and the quotes in the reason must come back escaped as \".
  EXPECT_EQ(override_audit_json(sample()),
            R"({"capability_key":"manage_budgets","effect":"grant","expires_at":null,)"
            R"("granted_by":"usr_dddddddddddddddddddddddddd",)"
            R"("id":"cap_aaaaaaaaaaaaaaaaaaaaaaaaaa",)"
            R"("reason":"needs \"budgets\""})");
}

TEST(OverrideAuditJson, ExpiryAsUtcText) {
  auto o = sample();
  o.effect = domain::CapabilityEffect::Deny;
  // 2'000'000'000 seconds after the Unix epoch is 2033-05-18T03:33:20Z, which is the text the
  // assertion looks for.
  o.expires_at = domain::Timestamp{std::chrono::seconds(2'000'000'000)};
  const std::string text = override_audit_json(o);
  // Searching for a fragment, instead of comparing the whole text, pins the deny effect, the
  // expiry format and its neighbours in key order without restating the ids. Streaming the text
  // shows the full output when the fragment is missing.
  EXPECT_NE(text.find(R"("effect":"deny","expires_at":"2033-05-18T03:33:20Z","granted_by")"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace override_audit_json_test
}  // namespace kestro::api
