/*
 * Pins the exact bytes of each settings response body. Each ResponseCase lambda builds a DTO from
 * fixed ids and `at()` instants and writes it with `written()`. The parameterized test then
 * compares that text with the expected string, so field order, null versus omitted fields, and
 * number and time formats are all held. The shared webhook fixture and its JSON also appear inside
 * the page and created-webhook cases, so a change to the webhook shape fails all three. A last
 * test checks at compile time which bodies are marked as carrying a secret.
 */
#include "api/dto/settings_responses.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "api/json/body.hpp"
#include "response_case.hpp"

namespace kestro::api {
namespace settings_responses_test {
namespace {

using namespace std::chrono_literals;
using domain::OnboardingStep;
using domain::SecurityPolicyMode;
using json::SecretText;
using dto_testing::at;
using dto_testing::id;
using dto_testing::ResponseCase;
using dto_testing::written;

// Fixture ids of their kinds; `id<>` throws on a malformed one, which fails only the case that
// uses it.
constexpr std::string_view kOrg = "org_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kRule = "srl_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kHook = "whk_abcdefghijklmnopqrstuvwxyz";

// With `false` only the required fields are set. The RuleWithoutPattern body shows the defaults
// the rest keep: family pii, pattern null, config {}, severity medium, enabled true. With `true`
// every one of those is overridden.
SecurityRuleDto rule(bool with_pattern) {
  SecurityRuleDto r{.id = id<domain::SecurityRuleId>(kRule),
                    .name = "tarjetas",
                    .config = boost::json::object{},
                    .created_at = at(),
                    .updated_at = at()};
  if (with_pattern) {
    r.family = domain::SecurityRuleFamily::RagExfiltration;
    // A raw string, so the JSON text shows each backslash doubled: "\\b\\d{16}\\b".
    r.pattern = R"(\b\d{16}\b)";
    // Keys are parsed as redact_with then min, but the expected body writes min first. The same
    // happens with max_len and allow in the SecurityPolicy case, so written objects don't keep
    // parse order.
    r.config = boost::json::parse(R"({"redact_with":"*","min":16})");
    r.severity = domain::Severity::Low;
    r.enabled = false;
  }
  return r;
}

// Positional fields, ending in the secret prefix, the secret suffix and the creation time; no full
// secret is held here.
WebhookDto webhook() {
  return {id<domain::WebhookId>(kHook),
          "https://hooks.example/kestro",
          {"webhook.created", "api_key.revoked"},
          domain::WebhookStatus::Paused,
          "whsec_",
          "a1b2c3",
          at()};
}

// The exact body of `webhook()`. The page and created cases splice it in, so a nested webhook must
// be written byte for byte like a standalone one.
constexpr std::string_view kWebhookJson =
    R"({"id":"whk_abcdefghijklmnopqrstuvwxyz","url":"https://hooks.example/kestro","events":["webhook.created","api_key.revoked"],"status":"paused","secret_prefix":"whsec_","secret_suffix":"a1b2c3","created_at":"2026-05-22T08:30:00Z"})";

// Lambdas run only when their own case runs, so a throwing fixture fails just that case.
const std::vector<ResponseCase> kSettingsCases = {
    {"SecurityPolicy",
     [] {
       // The five modes map in order to pii, prompt_injection, content_safety, rag_exfiltration
       // and output_policy. `at(5ms)` is written as 08:30:00.005Z, while whole-second instants
       // carry no fraction.
       return written(SecurityPolicyDto{
           SecurityPolicyMode::Off, SecurityPolicyMode::Log, SecurityPolicyMode::Block,
           SecurityPolicyMode::Redact, SecurityPolicyMode::Log,
           boost::json::parse(R"({"max_len":4096,"allow":["a"]})"), at(), at(5ms)});
     },
     R"({"pii_mode":"off","prompt_injection_mode":"log","content_safety_mode":"block","rag_exfiltration_mode":"redact","output_policy_mode":"log","settings":{"allow":["a"],"max_len":4096},"created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00.005Z"})"},
    {"SecurityPolicyDefaults",
     [] {
       // Only the required fields are set. The expected body fixes the mode defaults: pii redact,
       // prompt_injection block, content_safety log, rag_exfiltration block, output_policy log.
       return written(SecurityPolicyDto{
           .settings = boost::json::object{}, .created_at = at(), .updated_at = at()});
     },
     R"({"pii_mode":"redact","prompt_injection_mode":"block","content_safety_mode":"log","rag_exfiltration_mode":"block","output_policy_mode":"log","settings":{},"created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"})"},
    {"RuleWithPattern", [] { return written(rule(true)); },
     R"({"id":"srl_abcdefghijklmnopqrstuvwxyz","family":"rag_exfiltration","name":"tarjetas","pattern":"\\b\\d{16}\\b","config":{"min":16,"redact_with":"*"},"severity":"low","enabled":false,"created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"})"},
    {"RuleWithoutPattern",
     [] {
       // Only `data` is filled; an untouched page writes next_cursor as null and has_more as
       // false.
       json::CursorPage<SecurityRuleDto> page;
       page.data.push_back(rule(false));
       return written(page);
     },
     R"({"data":[{"id":"srl_abcdefghijklmnopqrstuvwxyz","family":"pii","name":"tarjetas","pattern":null,"config":{},"severity":"medium","enabled":true,"created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"}],"next_cursor":null,"has_more":false})"},
    {"OnboardingComplete",
     [] {
       // An empty pending list is written as [] rather than left out. `at(90s)` becomes 08:31:30Z.
       return written(OnboardingStateDto{id<domain::OrgId>(kOrg),
                                         {OnboardingStep::BootstrapOwner,
                                          OnboardingStep::MfaEnrollment, OnboardingStep::SmokeCall},
                                         {},
                                         true,
                                         at(90s),
                                         at(90s)});
     },
     R"({"organization_id":"org_abcdefghijklmnopqrstuvwxyz","completed_steps":["bootstrap_owner","mfa_enrollment","smoke_call"],"pending_steps":[],"is_complete":true,"completed_at":"2026-05-22T08:31:30Z","updated_at":"2026-05-22T08:31:30Z"})"},
    {"OnboardingUnfinished",
     [] {
       // completed_steps left empty is written as [], and an unset completed_at as null.
       return written(OnboardingStateDto{
           .organization_id = id<domain::OrgId>(kOrg),
           .pending_steps = {OnboardingStep::FirstProvider, OnboardingStep::LocaleTimezone},
           .updated_at = at()});
     },
     R"({"organization_id":"org_abcdefghijklmnopqrstuvwxyz","completed_steps":[],"pending_steps":["first_provider","locale_timezone"],"is_complete":false,"completed_at":null,"updated_at":"2026-05-22T08:30:00Z"})"},
    {"SystemConfig",
     [] {
       // 4294967295u is the largest 32-bit unsigned value; the retention field writes it as plain
       // digits.
       return written(SystemConfigDto{true, "http://otel:4318", 30, 4294967295u, "es-AR",
                                      "America/Argentina/Buenos_Aires", at()});
     },
     R"({"otlp_enabled":true,"otlp_endpoint":"http://otel:4318","log_retention_days":30,"audit_log_retention_days":4294967295,"default_locale":"es-AR","default_timezone":"America/Argentina/Buenos_Aires","updated_at":"2026-05-22T08:30:00Z"})"},
    {"SystemConfigWithoutEndpoint",
     [] {
       // With otlp_enabled and otlp_endpoint left unset, they are written as false and null.
       return written(SystemConfigDto{.log_retention_days = 90,
                                      .audit_log_retention_days = 365,
                                      .default_locale = "es",
                                      .default_timezone = "UTC",
                                      .updated_at = at()});
     },
     R"({"otlp_enabled":false,"otlp_endpoint":null,"log_retention_days":90,"audit_log_retention_days":365,"default_locale":"es","default_timezone":"UTC","updated_at":"2026-05-22T08:30:00Z"})"},
    {"BundleLoaded",
     [] {
       // OrdinalTime writes an array, not text. 2026 isn't a leap year, so 22 May is day
       // 31+28+31+30+22 = 142. Then come hour 8, minute 30, second 5, nanoseconds 500000000 (from
       // 500ms) and three zeros.
       return written(I18nBundleDto{"es", BundleSource::Override, "2026.05.22-3",
                                    json::OrdinalTime{at(5s + 500ms)}});
     },
     R"({"locale":"es","source":"override","version":"2026.05.22-3","loaded_at":[2026,142,8,30,5,500000000,0,0,0]})"},
    {"BundleNeverLoadedLeavesTheTimeOut",
     [] { return written(I18nBundleDto{.locale = "pt", .version = "1"}); },
     R"({"locale":"pt","source":"bundled","version":"1"})"},
    {"BundleListIsNotADataPage",
     [] {
       // The list sits under "bundles", not in a cursor page. Its first entry keeps the defaults:
       // source bundled, and loaded_at left out entirely rather than written as null.
       return written(
           I18nBundleListDto{{{.locale = "es", .version = "1"},
                              {"en", BundleSource::Bundled, "2", json::OrdinalTime{at()}}}});
     },
     R"({"bundles":[{"locale":"es","source":"bundled","version":"1"},{"locale":"en","source":"bundled","version":"2","loaded_at":[2026,142,8,30,0,0,0,0,0]}]})"},
    {"NoBundles", [] { return written(I18nBundleListDto{}); }, R"({"bundles":[]})"},
    {"Webhook", [] { return written(webhook()); }, std::string(kWebhookJson)},
    {"WebhookWithoutEvents",
     [] {
       // Unset events are written as [], and status defaults to active.
       return written(WebhookDto{.id = id<domain::WebhookId>(kHook),
                                 .url = "https://h.example",
                                 .secret_prefix = "abcdef",
                                 .secret_suffix = "uvwxyz",
                                 .created_at = at()});
     },
     R"({"id":"whk_abcdefghijklmnopqrstuvwxyz","url":"https://h.example","events":[],"status":"active","secret_prefix":"abcdef","secret_suffix":"uvwxyz","created_at":"2026-05-22T08:30:00Z"})"},
    {"WebhookPage",
     [] {
       // Setting next_cursor and has_more makes the page write them in place of null and false.
       json::CursorPage<WebhookDto> page;
       page.data.push_back(webhook());
       page.next_cursor = "whk_next";
       page.has_more = true;
       return written(page);
     },
     R"({"data":[)" + std::string(kWebhookJson) + R"(],"next_cursor":"whk_next","has_more":true})"},
    {"WebhookCreated",
     [] {
       // The full secret appears only here, under "secret", beside the nested webhook body.
       return written(WebhookCreatedDto{webhook(), SecretText::copy_of("whsec_0123456789a1b2c3")});
     },
     R"({"webhook":)" + std::string(kWebhookJson) + R"(,"secret":"whsec_0123456789a1b2c3"})"},
};

// Each ResponseCase becomes one test whose name is the case name. GoogleTest needs those names to
// be unique and made only of letters, digits and underscores.
class SettingsResponses : public testing::TestWithParam<ResponseCase> {};
TEST_P(SettingsResponses, WritesExactBytes) { EXPECT_EQ(GetParam().write(), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(All, SettingsResponses, testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return info.param.name; });

// The static_asserts act at compile time: if either trait changes, the file stops building.
// SUCCEED only gives the test a body to report.
TEST(SettingsResponses, WebhookSecretOnlyInTheCreatingAnswer) {
  static_assert(json::kCarriesSecret<WebhookCreatedDto>);
  static_assert(!json::kCarriesSecret<WebhookDto>);
  static_assert(!json::kCarriesSecret<json::CursorPage<WebhookDto>>);
  SUCCEED();
}

}  // namespace
}  // namespace settings_responses_test
}  // namespace kestro::api
