// Console request bodies: one table per route family. Every body here is open, every word is
// text judged by its route, and every failure answers the same INVALID_JSON body.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "api/dto/auth_requests.hpp"
#include "api/dto/budget_requests.hpp"
#include "api/dto/org_requests.hpp"
#include "api/dto/provider_requests.hpp"
#include "api/dto/settings_requests.hpp"
#include "body_case.hpp"

namespace kestro::api {
namespace console_requests_test {
namespace {

using namespace std::chrono;
using dto_testing::BodyCase;
using dto_testing::kInvalidJson;
using dto_testing::reads;
using Strings = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// One fixture serves every table below; each instantiation adds its own prefix, so case names need
// only be unique within their table.
class ConsoleRequestBodies : public testing::TestWithParam<BodyCase> {};
TEST_P(ConsoleRequestBodies, AnswerExactly) { dto_testing::expect_answer(GetParam()); }

// Shared name generator for the five instantiations; gtest needs each name unique and made of
// letters, digits and underscores.
auto case_name = [](const auto& info) { return info.param.name; };

// Sign-in and MFA bodies; reads() returns a closure, so each read and its checks run only when the
// test itself runs.
const std::vector<BodyCase> kAuthCases = {
    {"LoginEmptyPassword",
     reads<LoginRequestDto>(R"({"email":"a@b.c","password":""})",
                            [](const LoginRequestDto& l) {
                              // An empty password is kept as an empty string; nothing at this
                              // layer asks for a non-empty one.
                              EXPECT_EQ(l.email, "a@b.c");
                              EXPECT_TRUE(l.password.empty());
                              // otp was absent and reads as unset.
                              EXPECT_FALSE(l.otp);
                            }),
     std::nullopt},
    {"LoginWithOtpAndExtraMember",
     reads<LoginRequestDto>(R"({"email":"a","password":"pw\u00f1","otp":"123456","remember":true})",
                            [](const LoginRequestDto& l) {
                              EXPECT_EQ(l.password.view(), "pwñ");
                              EXPECT_EQ(l.otp, "123456");
                            }),
     std::nullopt},
    {"LoginNullOtp",
     reads<LoginRequestDto>(R"({"email":"a","password":"p","otp":null})",
                            [](const LoginRequestDto& l) { EXPECT_FALSE(l.otp); }),
     std::nullopt},
    {"LoginOnlyEmail", reads<LoginRequestDto>(R"({"email":"a"})"), kInvalidJson},
    {"LoginEmailNumber", reads<LoginRequestDto>(R"({"email":1,"password":"p"})"), kInvalidJson},
    {"LoginDuplicatePassword",
     reads<LoginRequestDto>(R"({"email":"a","password":"p","password":"q"})"), kInvalidJson},
    {"RefreshToken",
     reads<RefreshRequestDto>(R"({"refresh_token":"kestro_rt_x"})",
                              [](const RefreshRequestDto& r) {
                                // The token keeps the given text; the same member as a number is
                                // refused in the next case.
                                EXPECT_EQ(r.refresh_token, "kestro_rt_x");
                              }),
     std::nullopt},
    {"RefreshTokenNumber", reads<RefreshRequestDto>(R"({"refresh_token": 5})"), kInvalidJson},
    {"EnrollEmptyObject", reads<MfaEnrollmentRequestDto>("{}"), std::nullopt},
    {"EnrollAnyMembers", reads<MfaEnrollmentRequestDto>(R"({"a":1,"a":[2]})"), std::nullopt},
    {"EnrollEmptyBody", reads<MfaEnrollmentRequestDto>(""), kInvalidJson},
    {"EnrollNotObject", reads<MfaEnrollmentRequestDto>("[]"), kInvalidJson},
    {"EnrollWithoutJsonContentType",
     reads<MfaEnrollmentRequestDto>("{}", nullptr, "text/plain"),
     dto_testing::Answer{
         400,
         R"({"error":{"type":"validation_error","code":"INVALID_JSON","message":"Content-Type debe ser application/json.","request_id":"req-1"}})"}},
    {"VerifyCode",
     reads<MfaCodeRequestDto>(R"({"code":"123456"})",
                              [](const MfaCodeRequestDto& m) { EXPECT_EQ(m.code, "123456"); }),
     std::nullopt},
    {"VerifyCodeNumber", reads<MfaCodeRequestDto>(R"({"code":123456})"), kInvalidJson},
    {"Challenge",
     reads<MfaChallengeRequestDto>(R"({"challenge_token":"kestro_ch_1","code":"abcd-efgh"})",
                                   [](const MfaChallengeRequestDto& m) {
                                     // code takes any text, here a backup-code shape, as well as
                                     // the six digits of the verify case.
                                     EXPECT_EQ(m.challenge_token, "kestro_ch_1");
                                     EXPECT_EQ(m.code, "abcd-efgh");
                                   }),
     std::nullopt},
    {"ChallengeMissingCode", reads<MfaChallengeRequestDto>(R"({"challenge_token":"t"})"),
     kInvalidJson},
};
// The enrollment cases show MfaEnrollmentRequestDto accepts any object, even one repeating an
// unknown member, while an empty body, an array or a non-JSON content type is refused, the last
// with its own message about the header.
INSTANTIATE_TEST_SUITE_P(Auth, ConsoleRequestBodies, testing::ValuesIn(kAuthCases), case_name);

const std::vector<BodyCase> kOrgCases = {
    {"OrganizationEmpty",
     reads<UpdateOrganizationRequestDto>("{}",
                                         [](const UpdateOrganizationRequestDto& o) {
                                           // Both members are optional, so an empty object leaves
                                           // both unset.
                                           EXPECT_FALSE(o.name || o.settings);
                                         }),
     std::nullopt},
    {"OrganizationSettingsAnyValue",
     reads<UpdateOrganizationRequestDto>(
         R"({"name":"Acme","settings":{"b":[1],"a":"x"}})",
         [](const UpdateOrganizationRequestDto& o) {
           EXPECT_EQ(o.name, "Acme");
           // settings is kept as parsed JSON of any shape; here it is an object whose member a is
           // looked up.
           EXPECT_EQ(o.settings->at("a"), boost::json::value("x"));
         }),
     std::nullopt},
    {"UserCreate",
     reads<CreateUserRequestDto>(R"({"email":"x@y.z","role":"Owner?","send_invitation":false})",
                                 [](const CreateUserRequestDto& u) {
                                   EXPECT_EQ(u.role, "Owner?");  // the route judges the word
                                   // send_invitation is a JSON boolean; the text "true" is refused
                                   // two cases below.
                                   EXPECT_EQ(u.send_invitation, false);
                                 }),
     std::nullopt},
    {"UserCreateWithoutRole", reads<CreateUserRequestDto>(R"({"email":"x@y.z"})"), kInvalidJson},
    {"UserCreateInvitationString",
     reads<CreateUserRequestDto>(R"({"email":"x","role":"admin","send_invitation":"true"})"),
     kInvalidJson},
    {"UserUpdate",
     reads<UpdateUserRequestDto>(R"({"status":"disabled"})",
                                 [](const UpdateUserRequestDto& u) {
                                   // Update members are optional: role was absent and reads unset
                                   // while status keeps the text given.
                                   EXPECT_FALSE(u.role);
                                   EXPECT_EQ(u.status, "disabled");
                                 }),
     std::nullopt},
    {"OverrideFullTimestamp",
     reads<CreateCapabilityOverrideRequestDto>(
         R"({"capability_key":"manage_users","effect":"grant","reason":"r","expires_at":"2026-05-22T08:30:00Z"})",
         [](const CreateCapabilityOverrideRequestDto& o) {
           // A full UTC timestamp reads to a time point, built here from sys_days plus hours and
           // minutes for the compare.
           EXPECT_EQ(o.expires_at, sys_days(2026y / May / 22) + 8h + 30min);
         }),
     std::nullopt},
    {"OverrideNeverExpiresInPractice",
     reads<CreateCapabilityOverrideRequestDto>(
         R"({"capability_key":"k","effect":"grant","reason":"r","expires_at":"9999-12-31T23:59:59.999999Z"})",
         [](const CreateCapabilityOverrideRequestDto& o) {
           // The six-digit fraction .999999 survives exactly, so the stored time point keeps at
           // least microsecond precision; a date with no time, two cases below, is refused.
           EXPECT_EQ(o.expires_at, sys_days(9999y / December / 31) + 23h + 59min + 59s +
                                       std::chrono::microseconds(999'999));
         }),
     std::nullopt},
    {"OverrideNullExpiry",
     reads<CreateCapabilityOverrideRequestDto>(
         R"({"capability_key":"k","effect":"deny","reason":"r","expires_at":null})",
         [](const CreateCapabilityOverrideRequestDto& o) { EXPECT_FALSE(o.expires_at); }),
     std::nullopt},
    {"OverrideDateOnly",
     reads<CreateCapabilityOverrideRequestDto>(
         R"({"capability_key":"k","effect":"deny","reason":"r","expires_at":"2026-05-22"})"),
     kInvalidJson},
    {"OverrideMissingReason",
     reads<CreateCapabilityOverrideRequestDto>(R"({"capability_key":"k","effect":"deny"})"),
     kInvalidJson},
    {"ApiKeyOnlyLabel",
     reads<CreateApiKeyRequestDto>(R"({"label":"ci"})",
                                   [](const CreateApiKeyRequestDto& k) {
                                     EXPECT_EQ(k.label, "ci");
                                     // Only label is required; scopes and ip_allowlist read as
                                     // empty vectors when absent, and every other member stays an
                                     // unset optional.
                                     EXPECT_TRUE(k.scopes.empty());
                                     EXPECT_TRUE(k.ip_allowlist.empty());
                                     EXPECT_FALSE(k.expires_at || k.mode || k.environment ||
                                                  k.max_tier || k.rpm_limit || k.rpd_limit ||
                                                  k.tpm_limit);
                                   }),
     std::nullopt},
    {"ApiKeyEveryMember",
     reads<CreateApiKeyRequestDto>(
         R"({"label":"l","scopes":["chat:write"],"ip_allowlist":["10.0.0.0/8"],"expires_at":"2027-01-01T00:00:00+01:00",
             "mode":"cloud","environment":"","max_tier":"deep","rpm_limit":-1,"rpd_limit":2147483647,"tpm_limit":0})",
         [](const CreateApiKeyRequestDto& k) {
           // Every member is given at once, with the limits at edge values.
           EXPECT_EQ(k.scopes, (Strings{"chat:write"}));
           EXPECT_EQ(k.ip_allowlist, (Strings{"10.0.0.0/8"}));
           // expires_at here is a record holding the UTC instant in at and the offset that was
           // given, unlike the plain time point on capability overrides.
           ASSERT_TRUE(k.expires_at);
           // Midnight at +01:00 is 23:00 UTC on the day before, so at holds that earlier instant.
           EXPECT_EQ(k.expires_at->at, sys_days(2026y / December / 31) + 23h);
           // The offset is kept in seconds: +01:00 gives 3600.
           EXPECT_EQ(k.expires_at->offset_seconds, 3600);
           EXPECT_EQ(k.mode, "cloud");
           // An empty environment string is a given value, not an absent one.
           EXPECT_EQ(k.environment, "");
           EXPECT_EQ(k.max_tier, "deep");
           // The limits are signed: -1 is accepted, rpd_limit takes 2147483647, the largest signed
           // 32-bit value, and 3000000000 is refused below.
           EXPECT_EQ(k.rpm_limit, -1);
           EXPECT_EQ(k.rpd_limit, 2147483647);
           // Zero is kept as a set value.
           EXPECT_EQ(k.tpm_limit, 0);
         }),
     std::nullopt},
    {"ApiKeyExpiresInYear9999",
     reads<CreateApiKeyRequestDto>(
         R"({"label":"l","expires_at":"9999-12-31T23:59:59Z"})",
         [](const CreateApiKeyRequestDto& k) {
           ASSERT_TRUE(k.expires_at);
           // The last second of year 9999 in UTC is accepted; the next case writes the same wall
           // time at -01:00, which is one hour later in UTC and past year 9999, and is refused.
           EXPECT_EQ(k.expires_at->at, sys_days(9999y / December / 31) + 23h + 59min + 59s);
         }),
     std::nullopt},
    {"ApiKeyExpiresAfterYear9999",
     reads<CreateApiKeyRequestDto>(R"({"label":"l","expires_at":"9999-12-31T23:59:59-01:00"})"),
     kInvalidJson},
    {"ApiKeyRpmBeyondSigned32",
     reads<CreateApiKeyRequestDto>(R"({"label":"l","rpm_limit":3000000000})"), kInvalidJson},
    {"ApiKeyCreateNullScopes", reads<CreateApiKeyRequestDto>(R"({"label":"l","scopes":null})"),
     kInvalidJson},
    {"ApiKeyCreateScopeNotText", reads<CreateApiKeyRequestDto>(R"({"label":"l","scopes":[1]})"),
     kInvalidJson},
    {"ApiKeyCreateWithoutLabel", reads<CreateApiKeyRequestDto>(R"({"scopes":[]})"),
     kInvalidJson},
    {"ApiKeyUpdateNullScopes",
     reads<UpdateApiKeyRequestDto>(R"({"scopes":null})",
                                   [](const UpdateApiKeyRequestDto& k) { EXPECT_FALSE(k.scopes); }),
     std::nullopt},
    {"ApiKeyUpdateEmptyScopes",
     reads<UpdateApiKeyRequestDto>(R"({"scopes":[],"status":"disabled","ip_allowlist":[]})",
                                   [](const UpdateApiKeyRequestDto& k) {
                                     // Null scopes on update reads as unset, but an empty array
                                     // reads as set to empty, and on create null scopes is
                                     // refused. ASSERT comes first since scopes-> below needs a
                                     // value.
                                     ASSERT_TRUE(k.scopes);
                                     EXPECT_TRUE(k.scopes->empty());
                                     EXPECT_EQ(k.status, "disabled");
                                     // ip_allowlist given as [] is likewise set to an empty list.
                                     EXPECT_TRUE(k.ip_allowlist->empty());
                                   }),
     std::nullopt},
    {"ApiKeyUpdateRpmFraction", reads<UpdateApiKeyRequestDto>(R"({"rpm_limit":1.5})"),
     kInvalidJson},
};
INSTANTIATE_TEST_SUITE_P(Organization, ConsoleRequestBodies, testing::ValuesIn(kOrgCases),
                         case_name);

const std::vector<BodyCase> kProviderCases = {
    {"ProviderCreate",
     reads<CreateProviderRequestDto>(
         R"({"name":"n","kind":"openai_compatible","base_url":"https://x","settings":null})",
         [](const CreateProviderRequestDto& p) {
           // kind is kept as any text, and settings given null reads as unset on create.
           EXPECT_EQ(p.kind, "openai_compatible");
           EXPECT_FALSE(p.settings);
         }),
     std::nullopt},
    {"ProviderCreateWithoutBaseUrl",
     reads<CreateProviderRequestDto>(R"({"name":"n","kind":"k"})"), kInvalidJson},
    {"ProviderUpdate",
     reads<UpdateProviderRequestDto>(R"({"status":"disabled","settings":[1]})",
                                     [](const UpdateProviderRequestDto& p) {
                                       EXPECT_EQ(p.status, "disabled");
                                       // On update settings takes any JSON value, an array here.
                                       EXPECT_TRUE(p.settings->is_array());
                                     }),
     std::nullopt},
    {"CredentialCreate",
     reads<CreateCredentialRequestDto>(R"({"provider_id":"prov_1","label":"l","secret":"sk-1"})",
                                       [](const CreateCredentialRequestDto& c) {
                                         // The secret is read into a type reached through view(),
                                         // as the password is; a number in its place is refused
                                         // next.
                                         EXPECT_EQ(c.secret.view(), "sk-1");
                                       }),
     std::nullopt},
    {"CredentialSecretNumber",
     reads<CreateCredentialRequestDto>(R"({"provider_id":"p","label":"l","secret":123})"),
     kInvalidJson},
    {"CredentialUpdate",
     reads<UpdateCredentialRequestDto>(R"({"label":"x"})",
                                       [](const UpdateCredentialRequestDto& c) {
                                         EXPECT_EQ(c.label, "x");
                                         // Only label was given, so status stays unset.
                                         EXPECT_FALSE(c.status);
                                       }),
     std::nullopt},
    {"ModelCreateIntegerPrices",
     reads<CreateModelRequestDto>(
         R"({"provider_id":"p","external_name":"e","display_name":"d","context_window":4294967295,
             "pricing":{"input_usd_per_million_tokens":3,"output_usd_per_million_tokens":15,"currency":"usd"}})",
         [](const CreateModelRequestDto& m) {
           // 4294967295, the largest unsigned 32-bit value, is accepted for context_window; -1 and
           // 1.5 are refused below.
           EXPECT_EQ(m.context_window, 4294967295u);
           // pricing is optional, but when given it needs both prices: a body with only the input
           // price is refused.
           ASSERT_TRUE(m.pricing);
           // Whole JSON numbers 3 and 15 read into the price fields and compare equal to 3.0 and
           // 15.0.
           EXPECT_EQ(m.pricing->input_usd_per_million_tokens, 3.0);
           EXPECT_EQ(m.pricing->output_usd_per_million_tokens, 15.0);
           EXPECT_FALSE(m.tier || m.locality || m.capabilities || m.modalities ||
                        m.max_output_tokens);
         }),
     std::nullopt},
    {"ModelCreateHalfPricing",
     reads<CreateModelRequestDto>(
         R"({"provider_id":"p","external_name":"e","display_name":"d","pricing":{"input_usd_per_million_tokens":3}})"),
     kInvalidJson},
    {"ModelCreateNegativeWindow",
     reads<CreateModelRequestDto>(
         R"({"provider_id":"p","external_name":"e","display_name":"d","context_window":-1})"),
     kInvalidJson},
    {"ModelCreateFractionWindow",
     reads<CreateModelRequestDto>(
         R"({"provider_id":"p","external_name":"e","display_name":"d","context_window":1.5})"),
     kInvalidJson},
    {"ModelCreateWithoutDisplayName",
     reads<CreateModelRequestDto>(R"({"provider_id":"p","external_name":"e"})"), kInvalidJson},
    {"ModelUpdateNullPricing",
     reads<UpdateModelRequestDto>(R"({"pricing":null,"capabilities":["embeddings"]})",
                                  [](const UpdateModelRequestDto& m) {
                                    // pricing given null reads as unset on update, whereas a
                                    // pricing object repeating one of its members is refused in
                                    // the next case.
                                    EXPECT_FALSE(m.pricing);
                                    EXPECT_EQ(m.capabilities, (Strings{"embeddings"}));
                                  }),
     std::nullopt},
    {"ModelUpdatePricingDuplicate",
     reads<UpdateModelRequestDto>(
         R"({"pricing":{"input_usd_per_million_tokens":1,"output_usd_per_million_tokens":2,"output_usd_per_million_tokens":2}})"),
     kInvalidJson},
    {"PreferencesEmpty",
     reads<UpsertModelPreferencesRequestDto>("{}",
                                             [](const UpsertModelPreferencesRequestDto& p) {
                                               EXPECT_FALSE(p.default_mode || p.default_tier ||
                                                            p.ranking);
                                             }),
     std::nullopt},
    {"PreferencesRanking",
     reads<UpsertModelPreferencesRequestDto>(
         R"({"default_mode":"auto","ranking":["mdl_a","mdl_b"]})",
         [](const UpsertModelPreferencesRequestDto& p) {
           // ranking keeps the order given.
           EXPECT_EQ(p.ranking, (Strings{"mdl_a", "mdl_b"}));
         }),
     std::nullopt},
    {"DecisionWithoutComment", reads<DecideProposalRequestDto>(R"({"decision":"reject"})"),
     kInvalidJson},
    {"Decision",
     reads<DecideProposalRequestDto>(R"({"decision":"approve","comment":""})",
                                     [](const DecideProposalRequestDto& d) {
                                       EXPECT_EQ(d.decision, "approve");
                                       // comment is required even when empty: a decision with no
                                       // comment is refused above, while "" is accepted.
                                       EXPECT_EQ(d.comment, "");
                                     }),
     std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Providers, ConsoleRequestBodies, testing::ValuesIn(kProviderCases),
                         case_name);

// Budget bodies keep money amounts as text, so every amount given as a JSON number is refused.
const std::vector<BodyCase> kBudgetCases = {
    {"CapDecimalText",
     reads<PutFinancialCapRequestDto>(R"({"usd_limit":"300.00","period":"month"})",
                                      [](const PutFinancialCapRequestDto& c) {
                                        // usd_limit is text, so the decimal keeps its exact
                                        // writing with trailing zeros; the same amount as a JSON
                                        // number is refused next.
                                        EXPECT_EQ(c.usd_limit, "300.00");
                                        EXPECT_EQ(c.period, "month");
                                        // Absent thresholds and channels read as empty lists, yet
                                        // null for them is refused.
                                        EXPECT_TRUE(c.alert_thresholds.empty());
                                        EXPECT_TRUE(c.alert_channels.empty());
                                      }),
     std::nullopt},
    {"CapAmountNumber", reads<PutFinancialCapRequestDto>(R"({"usd_limit":300,"period":"month"})"),
     kInvalidJson},
    {"CapNullThresholds",
     reads<PutFinancialCapRequestDto>(
         R"({"usd_limit":"1","period":"day","alert_thresholds":null})"),
     kInvalidJson},
    {"CapThreshold256",
     reads<PutFinancialCapRequestDto>(
         R"({"usd_limit":"1","period":"day","alert_thresholds":[50,256]})"),
     kInvalidJson},
    {"CapThresholdsLeftToRoute",
     reads<PutFinancialCapRequestDto>(
         R"({"usd_limit":"1","period":"day","alert_thresholds":[0,150],"alert_channels":["email"]})",
         [](const PutFinancialCapRequestDto& c) {
           // Thresholds are bytes: 0 and 150 read as given and 256 is refused; whether 150 makes
           // sense as a threshold is not checked here.
           EXPECT_EQ(c.alert_thresholds, (Bytes{0, 150}));
           EXPECT_EQ(c.alert_channels, (Strings{"email"}));
         }),
     std::nullopt},
    {"BudgetFourRequired",
     reads<CreateBudgetRequestDto>(
         R"({"name":"n","usd_limit":"100.00","period":"week","enforcement":"hard"})",
         [](const CreateBudgetRequestDto& b) {
           EXPECT_EQ(b.usd_limit, "100.00");
           EXPECT_EQ(b.enforcement, "hard");
           // Only name, usd_limit, period and enforcement are required; the credits and scope
           // members stay unset when absent.
           EXPECT_FALSE(b.credits_limit || b.scope_tier || b.scope_api_key_id ||
                        b.scope_user_id || b.scope_provider_id || b.scope_model_id ||
                        b.scope_knowledge_space_id);
           EXPECT_TRUE(b.alert_thresholds.empty());
           EXPECT_TRUE(b.alert_channels.empty());
         }),
     std::nullopt},
    {"BudgetScoped",
     reads<CreateBudgetRequestDto>(
         R"({"name":"n","usd_limit":"1","period":"p","enforcement":"e","scope_tier":"fast","scope_api_key_id":"key_1",
             "scope_user_id":"usr_1","scope_provider_id":"prov_1","scope_model_id":"mdl_1","scope_knowledge_space_id":"ks_1",
             "credits_limit":"5","alert_thresholds":[80]})",
         [](const CreateBudgetRequestDto& b) {
           // Each scope member keeps its text, and credits_limit is text like usd_limit.
           EXPECT_EQ(b.scope_tier, "fast");
           EXPECT_EQ(b.scope_api_key_id, "key_1");
           EXPECT_EQ(b.scope_user_id, "usr_1");
           EXPECT_EQ(b.scope_provider_id, "prov_1");
           EXPECT_EQ(b.scope_model_id, "mdl_1");
           EXPECT_EQ(b.scope_knowledge_space_id, "ks_1");
           EXPECT_EQ(b.credits_limit, "5");
           EXPECT_EQ(b.alert_thresholds, (Bytes{80}));
         }),
     std::nullopt},
    {"BudgetWithoutEnforcement",
     reads<CreateBudgetRequestDto>(R"({"name":"n","usd_limit":"1","period":"p"})"),
     kInvalidJson},
    {"BudgetUpdateOnlyInactive",
     reads<UpdateBudgetRequestDto>(R"({"is_active":false})",
                                   [](const UpdateBudgetRequestDto& b) {
                                     // false is kept as a set value, so is_active reads as given
                                     // while every other member stays unset.
                                     EXPECT_EQ(b.is_active, false);
                                     EXPECT_FALSE(b.name || b.usd_limit || b.alert_thresholds ||
                                                  b.period || b.enforcement || b.alert_channels);
                                   }),
     std::nullopt},
    {"BudgetUpdateScopeSkipped",
     reads<UpdateBudgetRequestDto>(R"({"scope_tier":"fast","scope_tier":1,"name":"x"})",
                                   [](const UpdateBudgetRequestDto& b) {
                                     // scope_tier is not among the seven update members, so it is
                                     // skipped even when repeated with different types, whereas a
                                     // repeated known member such as password is refused.
                                     EXPECT_EQ(b.name, "x");
                                   }),
     std::nullopt},
    {"BudgetUpdateAmountNumber", reads<UpdateBudgetRequestDto>(R"({"usd_limit":5})"),
     kInvalidJson},
};
INSTANTIATE_TEST_SUITE_P(Budgets, ConsoleRequestBodies, testing::ValuesIn(kBudgetCases),
                         case_name);

// UpdateSecurityRuleRequestBody reads any JSON value, even null or an array, and refuses only text
// that does not parse or that has trailing text.
const std::vector<BodyCase> kSettingsCases = {
    {"PolicyEmpty",
     reads<PutSecurityPolicyRequestDto>("{}",
                                        [](const PutSecurityPolicyRequestDto& p) {
                                          // Every policy member is optional, so an empty object
                                          // leaves all six unset.
                                          EXPECT_FALSE(p.pii_mode || p.prompt_injection_mode ||
                                                       p.content_safety_mode ||
                                                       p.rag_exfiltration_mode ||
                                                       p.output_policy_mode || p.settings);
                                        }),
     std::nullopt},
    {"PolicyModes",
     reads<PutSecurityPolicyRequestDto>(
         R"({"pii_mode":"redact","prompt_injection_mode":"block","content_safety_mode":"log",
             "rag_exfiltration_mode":"off","output_policy_mode":"x","settings":{"k":true}})",
         [](const PutSecurityPolicyRequestDto& p) {
           EXPECT_EQ(p.pii_mode, "redact");
           EXPECT_EQ(p.prompt_injection_mode, "block");
           EXPECT_EQ(p.content_safety_mode, "log");
           EXPECT_EQ(p.rag_exfiltration_mode, "off");
           EXPECT_EQ(p.output_policy_mode, "x");
           // The modes are kept as given text, and settings holds parsed JSON, here an object with
           // k set to true.
           EXPECT_EQ(p.settings->at("k"), boost::json::value(true));
         }),
     std::nullopt},
    {"PolicyModeNumber", reads<PutSecurityPolicyRequestDto>(R"({"pii_mode":1})"), kInvalidJson},
    {"RuleCreate",
     reads<CreateSecurityRuleRequestDto>(
         R"({"family":"pii","name":"n","pattern":null,"config":{"a":1},"severity":"high","enabled":true})",
         [](const CreateSecurityRuleRequestDto& r) {
           EXPECT_EQ(r.family, "pii");
           // pattern given null reads as unset and config holds the given object; enabled is a
           // JSON boolean, and the text "true" is refused below.
           EXPECT_FALSE(r.pattern);
           EXPECT_TRUE(r.config->is_object());
           EXPECT_EQ(r.severity, "high");
           EXPECT_EQ(r.enabled, true);
         }),
     std::nullopt},
    {"RuleCreateWithoutSeverity",
     reads<CreateSecurityRuleRequestDto>(R"({"family":"pii","name":"n"})"), kInvalidJson},
    {"RuleCreateEnabledString",
     reads<CreateSecurityRuleRequestDto>(
         R"({"family":"pii","name":"n","severity":"low","enabled":"true"})"),
     kInvalidJson},
    {"RuleUpdateArray",
     reads<UpdateSecurityRuleRequestBody>(
         "[1,2]", [](const UpdateSecurityRuleRequestBody& v) { EXPECT_TRUE(v.is_array()); }),
     std::nullopt},
    {"RuleUpdateNull", reads<UpdateSecurityRuleRequestBody>("null"), std::nullopt},
    {"RuleUpdateMalformed", reads<UpdateSecurityRuleRequestBody>("{\"name\":"), kInvalidJson},
    {"RuleUpdateTrailingText", reads<UpdateSecurityRuleRequestBody>("{} x"), kInvalidJson},
    {"OnboardingStep",
     reads<AdvanceOnboardingStepDto>(
         R"({"step":"first_model"})",
         [](const AdvanceOnboardingStepDto& s) { EXPECT_EQ(s.step, "first_model"); }),
     std::nullopt},
    {"OnboardingWithoutStep", reads<AdvanceOnboardingStepDto>("{}"), kInvalidJson},
    {"SystemConfigClearEndpoint",
     reads<UpdateSystemConfigRequestDto>(
         R"({"otlp_endpoint":null})",
         [](const UpdateSystemConfigRequestDto& s) { EXPECT_TRUE(s.otlp_endpoint.is_clear()); }),
     std::nullopt},
    {"SystemConfigLeaveEndpoint",
     reads<UpdateSystemConfigRequestDto>(R"({"otlp_enabled":true})",
                                         [](const UpdateSystemConfigRequestDto& s) {
                                           // Leaving otlp_endpoint out reads as unchanged, a third
                                           // state beside set and clear, so absent and null stay
                                           // distinct.
                                           EXPECT_TRUE(s.otlp_endpoint.is_unchanged());
                                           EXPECT_EQ(s.otlp_enabled, true);
                                         }),
     std::nullopt},
    {"SystemConfigSetEndpoint",
     reads<UpdateSystemConfigRequestDto>(
         R"({"otlp_endpoint":"http://c:4317","log_retention_days":0,"audit_log_retention_days":4294967295,
             "default_locale":"es-AR","default_timezone":"America/Argentina/Buenos_Aires"})",
         [](const UpdateSystemConfigRequestDto& s) {
           // ASSERT first so value() is reached only for a set endpoint.
           ASSERT_TRUE(s.otlp_endpoint.is_set());
           EXPECT_EQ(s.otlp_endpoint.value(), "http://c:4317");
           EXPECT_EQ(s.log_retention_days, 0u);
           // Retention days span 0 to 4294967295, the full unsigned 32-bit range, while -1 is
           // refused below.
           EXPECT_EQ(s.audit_log_retention_days, 4294967295u);
           EXPECT_EQ(s.default_locale, "es-AR");
           // Locale and time zone are kept as the given text.
           EXPECT_EQ(s.default_timezone, "America/Argentina/Buenos_Aires");
         }),
     std::nullopt},
    {"SystemConfigNegativeRetention",
     reads<UpdateSystemConfigRequestDto>(R"({"log_retention_days":-1})"), kInvalidJson},
    {"SystemConfigEndpointNumber", reads<UpdateSystemConfigRequestDto>(R"({"otlp_endpoint":1})"),
     kInvalidJson},
    {"WebhookWithoutEvents", reads<CreateWebhookRequestDto>(R"({"url":"https://h"})"),
     kInvalidJson},
    {"WebhookNoEvents",
     reads<CreateWebhookRequestDto>(
         R"({"url":"http://h","events":[]})",
         [](const CreateWebhookRequestDto& w) { EXPECT_TRUE(w.events.empty()); }),
     std::nullopt},
    {"WebhookUpdate",
     reads<UpdateWebhookRequestDto>(R"({"status":"paused","events":["a"]})",
                                    [](const UpdateWebhookRequestDto& w) {
                                      EXPECT_EQ(w.status, "paused");
                                      EXPECT_EQ(w.events, (Strings{"a"}));
                                      // url was absent and stays unset while status and events
                                      // keep what was given; a create body without events is
                                      // refused above, but an empty list is accepted.
                                      EXPECT_FALSE(w.url);
                                    }),
     std::nullopt},
    {"KnowledgeSpaceCreate",
     reads<CreateKnowledgeSpaceRequestDto>(
         R"({"name":"docs","embedding_model_id":"mdl_1"})",
         [](const CreateKnowledgeSpaceRequestDto& k) {
           EXPECT_EQ(k.name, "docs");
           // description is optional on create and reads unset when absent.
           EXPECT_FALSE(k.description);
           EXPECT_EQ(k.embedding_model_id, "mdl_1");
         }),
     std::nullopt},
    {"KnowledgeSpaceCreateWithoutName",
     reads<CreateKnowledgeSpaceRequestDto>(R"({"description":"d"})"), kInvalidJson},
    {"KnowledgeSpaceUpdateClearDescription",
     reads<UpdateKnowledgeSpaceRequestDto>(R"({"description":null,"embedding_model_id":"m"})",
                                           [](const UpdateKnowledgeSpaceRequestDto& k) {
                                             // description given null is clear and
                                             // embedding_model_id given a value is set; both are
                                             // three-state members on update.
                                             EXPECT_TRUE(k.description.is_clear());
                                             EXPECT_TRUE(k.embedding_model_id.is_set());
                                             EXPECT_FALSE(k.name || k.status);
                                           }),
     std::nullopt},
    {"KnowledgeSpaceUpdateLeaveDescription",
     reads<UpdateKnowledgeSpaceRequestDto>(R"({"status":"disabled"})",
                                           [](const UpdateKnowledgeSpaceRequestDto& k) {
                                             // Absent three-state members read as unchanged.
                                             EXPECT_TRUE(k.description.is_unchanged());
                                             EXPECT_TRUE(k.embedding_model_id.is_unchanged());
                                             EXPECT_EQ(k.status, "disabled");
                                           }),
     std::nullopt},
    {"RetrievalTopKZero",
     reads<RetrievalTestRequestDto>(R"({"query":"q","top_k":0,"max_context_chars":18446744073709551615})",
                                    [](const RetrievalTestRequestDto& r) {
                                      // top_k 0 is accepted, and max_context_chars takes
                                      // 18446744073709551615, the largest unsigned 64-bit value;
                                      // 1.5 there is refused below.
                                      EXPECT_EQ(r.top_k, 0u);
                                      EXPECT_EQ(r.max_context_chars, 18446744073709551615ULL);
                                    }),
     std::nullopt},
    {"RetrievalFractionChars",
     reads<RetrievalTestRequestDto>(R"({"query":"q","max_context_chars":1.5})"), kInvalidJson},
    {"RetrievalWithoutQuery", reads<RetrievalTestRequestDto>(R"({"top_k":1})"), kInvalidJson},
    {"UploadBytes",
     reads<UploadDocumentRequestDto>(R"({"title":"t","mime_type":"text/plain","bytes":[0,104,255]})",
                                     [](const UploadDocumentRequestDto& u) {
                                       // bytes is a JSON array of integers from 0 to 255 read into
                                       // a byte vector; 256 and -1 are refused below.
                                       EXPECT_EQ(u.bytes, (Bytes{0, 104, 255}));
                                     }),
     std::nullopt},
    {"UploadNoBytes",
     reads<UploadDocumentRequestDto>(
         R"({"title":"t","mime_type":"m","bytes":[]})",
         [](const UploadDocumentRequestDto& u) { EXPECT_TRUE(u.bytes.empty()); },
         "APPLICATION/JSON; charset=utf-8"),
     std::nullopt},
    {"UploadByte256", reads<UploadDocumentRequestDto>(R"({"title":"t","mime_type":"m","bytes":[256]})"),
     kInvalidJson},
    {"UploadByteNegative",
     reads<UploadDocumentRequestDto>(R"({"title":"t","mime_type":"m","bytes":[-1]})"),
     kInvalidJson},
    {"UploadWithoutMimeType", reads<UploadDocumentRequestDto>(R"({"title":"t","bytes":[]})"),
     kInvalidJson},
};
// UploadNoBytes above passes with "APPLICATION/JSON; charset=utf-8", so the content type check
// ignores case and allows a charset parameter.
INSTANTIATE_TEST_SUITE_P(Settings, ConsoleRequestBodies, testing::ValuesIn(kSettingsCases),
                         case_name);

}  // namespace
}  // namespace console_requests_test
}  // namespace kestro::api
