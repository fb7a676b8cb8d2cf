/*
 * Checks the exact JSON bytes written for the organisation, user, capability override, capability,
 * role, ownership and API key response types. Each ResponseCase pairs a name, a lambda that builds
 * a value and returns what written() produces for it, and the expected text, and the parameterised
 * test compares the two. Small builders (user, override_of, key) supply shared values. The
 * kUserJson and kBareKeyJson fragments hold expected text that several cases embed or extend, so
 * changes to a builder must be mirrored in them. A separate test checks at compile time which of
 * these types json::kCarriesSecret marks.
 */
#include "api/dto/org_responses.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "api/json/body.hpp"
#include "response_case.hpp"

namespace kestro::api {
namespace org_responses_test {
namespace {

using namespace std::chrono_literals;
using domain::Capability;
using domain::CapabilityEffect;
using domain::Role;
using json::SecretText;
using dto_testing::at;
using dto_testing::id;
using dto_testing::ResponseCase;
using dto_testing::written;

// The ids are fixed, readable strings so the expected JSON can quote them literally. Each use
// turns them into a typed id with id<T>().
constexpr std::string_view kOrg = "org_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kSpace = "ks_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUser = "usr_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kOverride = "cap_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kKey = "key_abcdefghijklmnopqrstuvwxyz";

// Only last_login varies. Every other field must match kUserJson. at(250ms) is written with its
// fraction trimmed to .25, not .250.
UserDto user(std::optional<domain::Timestamp> last_login) {
  return {id<domain::UserId>(kUser),
          "ana@example.com",
          Role::Admin,
          domain::UserStatus::Invited,
          last_login,
          at(),
          at(250ms)};
}

// Only the expiry varies, and an absent expiry is written as null rather than left out. The reason
// holds non-ASCII text, which the expected JSON carries as raw UTF-8.
CapabilityOverrideDto override_of(std::optional<domain::Timestamp> expires) {
  return {id<domain::CapabilityOverrideId>(kOverride),
          Capability::ViewAuditLogs,
          CapabilityEffect::Deny,
          "auditoría externa",
          "usr_granter",
          expires,
          at(),
          at()};
}

// With with_limits false, only the four designated fields are set, so every other member keeps its
// default. kBareKeyJson records how those defaults are written: status active, empty scope and
// allowlist arrays, and null max_tier and rpm_limit.
ApiKeyDto key(bool with_limits) {
  ApiKeyDto k{.id = id<domain::ApiKeyId>(kKey),
              .label = "backend",
              .prefix = "ak_live_ab12",
              .created_at = at()};
  if (with_limits) {
    k.scopes = {"chat:write", "embeddings:write"};
    k.ip_allowlist = {"10.0.0.0/8", "2001:db8::/32"};
    k.max_tier = "balanced";
    k.rpm_limit = 600;
    k.status = domain::ApiKeyStatus::Revoked;
    // An offset of 0 is written with a Z suffix, and at(24h) is written as exactly one day after
    // the base instant.
    k.expires_at = json::OffsetTime{at(24h), 0};
    // 1s + 5ms shows a 5 ms fraction written as .005, keeping leading zeros and dropping trailing
    // ones.
    k.last_used_at = at(1s + 5ms);
  }
  return k;
}

// The closing brace is left off so that cases can append either a plain } or extra members. That
// is how CreatedUserDto is shown writing the user's members flat in the same object instead of
// nested.
constexpr std::string_view kUserJson =
    R"({"id":"usr_abcdefghijklmnopqrstuvwxyz","email":"ana@example.com","role":"admin","status":"invited","last_login_at":null,"created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00.25Z")";
// Unlike the user fragment, this one is complete and has no expires_at or last_used_at key at all.
// For API keys, those absent optionals are omitted, while absent max_tier and rpm_limit are
// written as null.
constexpr std::string_view kBareKeyJson =
    R"({"id":"key_abcdefghijklmnopqrstuvwxyz","label":"backend","prefix":"ak_live_ab12","scopes":[],"ip_allowlist":[],"max_tier":null,"rpm_limit":null,"status":"active","created_at":"2026-05-22T08:30:00Z"})";

const std::vector<ResponseCase>
    kOrgCases =
        {
            {"OrganizationEveryMember",
             [] {
               // The settings input is out of order at every depth. The expected output has keys
               // sorted at each level (a before b, y before z, c before d inside the array
               // element) while the array keeps its element order. at(999999us) shows all six
               // fractional digits.
               return written(OrganizationDto{
                   id<domain::OrgId>(kOrg), "Kestro AI", "kestro",
                   id<domain::KnowledgeSpaceId>(kSpace),
                   boost::json::parse(R"({"b":{"z":1,"y":[{"d":0,"c":0}]},"a":null})"), at(),
                   at(999999us)});
             },
             R"({"id":"org_abcdefghijklmnopqrstuvwxyz","name":"Kestro AI","slug":"kestro","default_knowledge_space_id":"ks_abcdefghijklmnopqrstuvwxyz","settings":{"a":null,"b":{"y":[{"c":0,"d":0}],"z":1}},"created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00.999999Z"})"},
            {"OrganizationWithoutDefaultSpace",
             [] {
               // An absent default space is written as null, and an empty settings object as {}.
               return written(OrganizationDto{id<domain::OrgId>(kOrg), "K", "k", std::nullopt,
                                              boost::json::object{}, at(), at()});
             },
             R"({"id":"org_abcdefghijklmnopqrstuvwxyz","name":"K","slug":"k","default_knowledge_space_id":null,"settings":{},"created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"})"},
            {"UserNeverLoggedIn", [] { return written(user(std::nullopt)); },
             std::string(kUserJson) + "}"},
            {"UserLoggedIn", [] { return written(user(at(10ms))); },
             R"({"id":"usr_abcdefghijklmnopqrstuvwxyz","email":"ana@example.com","role":"admin","status":"invited","last_login_at":"2026-05-22T08:30:00.01Z","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00.25Z"})"},
            {"CreatedUserAddsThePassword",
             [] {
               // The created user is written as the plain user's members followed by
               // temporary_password, so its expected text is kUserJson plus one member.
               return written(CreatedUserDto{user(std::nullopt), SecretText::copy_of("Tmp-9x!Q")});
             },
             std::string(kUserJson) + R"(,"temporary_password":"Tmp-9x!Q"})"},
            {"UserListHasNoFlag",
             [] {
               // CursorList writes only data and next_cursor. The expected text has no has_more
               // member, unlike CursorPage at the end of the table.
               json::CursorList<UserDto> list;
               list.data.push_back(user(std::nullopt));
               list.next_cursor = "usr_next";
               return written(list);
             },
             R"({"data":[)" + std::string(kUserJson) + R"(}],"next_cursor":"usr_next"})"},
            {"OverrideWithExpiry", [] { return written(override_of(at(72h))); },
             R"({"id":"cap_abcdefghijklmnopqrstuvwxyz","capability_key":"view_audit_logs","effect":"deny","reason":"auditoría externa","granted_by":"usr_granter","expires_at":"2026-05-25T08:30:00Z","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"})"},
            {"OverrideWithoutExpiry", [] { return written(override_of(std::nullopt)); },
             R"({"id":"cap_abcdefghijklmnopqrstuvwxyz","capability_key":"view_audit_logs","effect":"deny","reason":"auditoría externa","granted_by":"usr_granter","expires_at":null,"created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"})"},
            {"UserCapabilities",
             [] {
               // Designated initialisers leave overrides empty, so the override is pushed
               // afterwards. The override inside the list is written with exactly the members it
               // has on its own.
               UserCapabilitiesDto c{
                   .user_id = "usr_1",
                   .role = Role::Developer,
                   .default_capabilities = {"manage_own_api_keys", "manage_own_mfa"},
                   .effective_capabilities = {"manage_own_mfa"}};
               c.overrides.push_back(override_of(std::nullopt));
               return written(c);
             },
             R"({"user_id":"usr_1","role":"developer","default_capabilities":["manage_own_api_keys","manage_own_mfa"],"effective_capabilities":["manage_own_mfa"],"overrides":[{"id":"cap_abcdefghijklmnopqrstuvwxyz","capability_key":"view_audit_logs","effect":"deny","reason":"auditoría externa","granted_by":"usr_granter","expires_at":null,"created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"}]})"},
            {"UserCapabilitiesEmpty",
             [] { return written(UserCapabilitiesDto{.user_id = "usr_1", .role = Role::Viewer}); },
             R"({"user_id":"usr_1","role":"viewer","default_capabilities":[],"effective_capabilities":[],"overrides":[]})"},
            {"CapabilityCatalogue",
             [] {
               // Capabilities are written by their snake_case key and requires_role_at_least by
               // the role name. The two entries stay in the order given (transfer_ownership before
               // manage_own_mfa), so the list is not sorted.
               return written(json::DataList<CapabilityInfoDto>{
                   {{Capability::TransferOwnership, "capabilities.transfer_ownership",
                     "organization", true, Role::Owner},
                    {Capability::ManageOwnMfa, "capabilities.manage_own_mfa", "security", false,
                     Role::Viewer}}});
             },
             R"({"data":[{"key":"transfer_ownership","description_key":"capabilities.transfer_ownership","category":"organization","override_forbidden":true,"requires_role_at_least":"owner"},{"key":"manage_own_mfa","description_key":"capabilities.manage_own_mfa","category":"security","override_forbidden":false,"requires_role_at_least":"viewer"}]})"},
            {"Roles",
             [] {
               return written(
                   json::DataList<RoleInfoDto>{{{Role::Operator, "Opera la plataforma", true}}});
             },
             R"({"data":[{"name":"operator","description":"Opera la plataforma","is_system":true}]})"},
            {"NoRoles", [] { return written(json::DataList<RoleInfoDto>{}); }, R"({"data":[]})"},
            {"OwnershipTransfer",
             [] {
               // Both owner ids are plain strings, not typed ids. at(3s) is written with no
               // fraction because its sub-second part is zero.
               return written(OwnershipTransferDto{"usr_old", "usr_new", at(3s)});
             },
             R"({"previous_owner_id":"usr_old","new_owner_id":"usr_new","transferred_at":"2026-05-22T08:30:03Z"})"},
            {"ApiKeyEveryMember", [] { return written(key(true)); },
             R"({"id":"key_abcdefghijklmnopqrstuvwxyz","label":"backend","prefix":"ak_live_ab12","scopes":["chat:write","embeddings:write"],"ip_allowlist":["10.0.0.0/8","2001:db8::/32"],"max_tier":"balanced","rpm_limit":600,"status":"revoked","expires_at":"2026-05-23T08:30:00Z","last_used_at":"2026-05-22T08:30:01.005Z","created_at":"2026-05-22T08:30:00Z"})"},
            {"ApiKeyWithoutExpiryOrUseLeavesThemOut", [] { return written(key(false)); },
             std::string(kBareKeyJson)},
            {"ApiKeyCreated",
             [] {
               // The nested key comes from key(false), so the api_key member is kBareKeyJson
               // verbatim, and secret follows it in the outer object.
               return written(
                   ApiKeyCreatedDto{key(false), SecretText::copy_of("ak_live_ab12.s3cr3t")});
             },
             R"({"api_key":)" + std::string(kBareKeyJson) + R"(,"secret":"ak_live_ab12.s3cr3t"})"},
            {"ApiKeyPage",
             [] {
               // A default CursorPage writes next_cursor as null and has_more as false.
               json::CursorPage<ApiKeyDto> page;
               page.data.push_back(key(false));
               return written(page);
             },
             R"({"data":[)" + std::string(kBareKeyJson) +
                 R"(],"next_cursor":null,"has_more":false})"},
};

// Each kOrgCases entry becomes one test named after its case. Names must therefore be unique and
// use only letters, digits and underscores, as GoogleTest requires for generated parameter names.
class OrgResponses : public testing::TestWithParam<ResponseCase> {};
TEST_P(OrgResponses, WritesExactBytes) { EXPECT_EQ(GetParam().write(), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(All, OrgResponses, testing::ValuesIn(kOrgCases),
                         [](const auto& info) { return info.param.name; });

// The checks run at compile time, and SUCCEED only gives the test a runtime result. Only the two
// creation responses are marked as carrying a secret. Wrapping a non-secret type in a CursorList
// or CursorPage keeps it unmarked.
TEST(OrgResponses, SecretsOnlyInTheCreatingAnswers) {
  static_assert(json::kCarriesSecret<CreatedUserDto>);
  static_assert(json::kCarriesSecret<ApiKeyCreatedDto>);
  static_assert(!json::kCarriesSecret<UserDto>);
  static_assert(!json::kCarriesSecret<ApiKeyDto>);
  static_assert(!json::kCarriesSecret<json::CursorList<UserDto>>);
  static_assert(!json::kCarriesSecret<json::CursorPage<ApiKeyDto>>);
  static_assert(!json::kCarriesSecret<UserCapabilitiesDto>);
  SUCCEED();
}

}  // namespace
}  // namespace org_responses_test
}  // namespace kestro::api
