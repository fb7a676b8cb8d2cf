/*
 * Checks the JSON text that the admin audit helpers build for records, users, field lists and
 * ownership transfers. The per-record helpers are parsed and compared as JSON values, so key order
 * is free there. The oracle, user, changed-fields and ownership helpers are compared as exact
 * text, which pins their key order and escaping as well. The first test builds one record of each
 * kind with non-default statuses and embedded secret material, checks them all through one table,
 * and then searches the API key and webhook output for that material. The later tests cover
 * optional members once set, catalog order, string escaping and empty lists.
 */
#include "application/usecases/admin/audit_values.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

namespace kestro::app {
namespace audit_values_test {
namespace {

using boost::json::parse;

// Every record shares this organization id. No expected object contains an organization id, so the
// field stays out of each audit value checked here.
const domain::OrgId kOrg = domain::OrgId::new_id();

// Audit values are stored as jsonb, so they are compared as JSON values, not as text.
void expect_json(const std::string& actual, std::string_view expected) {
  // boost::json::parse throws on malformed input, and gtest reports that as a failure. Object
  // equality ignores key order, and the raw text is streamed so a mismatch shows what was actually
  // built.
  EXPECT_EQ(parse(actual), parse(expected)) << actual;
}

// Each record gets a non-default status or flag, such as disabled, invalid, paused or false, so
// the table pins the enum-to-text mapping beyond the defaults. Each record also carries
// secret-bearing members that must be absent from its expected object.
TEST(AuditValues, CarryTheirMembersAndNoSecret) {
  // The prefix and secret_hash hold recognisable text for the substring checks at the end.
  // max_tier and rate_limit_rpm are left unset, so the expected object shows them as null rather
  // than omitting them.
  const domain::ApiKey key{.id = domain::ApiKeyId::new_id(),
                           .organization_id = kOrg,
                           .owner_user_id = domain::UserId::new_id(),
                           .label = "ci",
                           .prefix = "ak_0123456789abcdef01234567",
                           .secret_hash = "$argon2id$v=19$secret",
                           .scopes = {"chat:write", "embeddings:write"},
                           .ip_allowlist = {"10.0.0.0/8"},
                           .status = domain::ApiKeyStatus::Disabled};
  // The credential and the provider share one provider id, so the credential's expected text can
  // splice it in through str().
  const domain::ProviderId provider_id = domain::ProviderId::new_id();
  // The expected object keeps only provider_id, label, status and crypto_purpose. The sealed
  // envelope bytes and the ids do not appear.
  const domain::ProviderCredential credential{.id = domain::CredentialId::new_id(),
                                              .organization_id = kOrg,
                                              .provider_id = provider_id,
                                              .label = "main",
                                              .crypto_purpose = "byok_credentials",
                                              .secret_envelope = {1, 2, 3},
                                              .status = domain::CredentialStatus::Invalid};
  // Only title, mime_type, size_bytes and status are expected. size_bytes comes out as the JSON
  // number 1234, not as a string.
  const domain::Document document{.id = domain::DocumentId::new_id(),
                                  .organization_id = kOrg,
                                  .knowledge_space_id = domain::KnowledgeSpaceId::new_id(),
                                  .title = "Manual",
                                  .mime_type = "text/plain",
                                  .size_bytes = 1234,
                                  .status = domain::DocumentStatus::Uploaded};
  // No embedding model is set, and the expected object carries embedding_model_id as null. The key
  // stays present even when empty.
  const domain::KnowledgeSpace space{
      .id = domain::KnowledgeSpaceId::new_id(), .organization_id = kOrg, .name = "Manuales"};
  // No kind is given here, yet the expected object has "openai_compatible". That pins the value
  // printed for a provider built without one.
  const domain::Provider provider{.id = provider_id,
                                  .organization_id = kOrg,
                                  .name = "local",
                                  .base_url = "http://127.0.0.1:11434/v1",
                                  .status = domain::ProviderStatus::Disabled};
  // Only content_safety_mode is set, to off. The other four modes come out as redact, block, block
  // and log, which pins what a policy built with defaults reports.
  const domain::SecurityPolicy policy{.organization_id = kOrg,
                                      .content_safety_mode = domain::SecurityPolicyMode::Off};
  // enabled=false must appear as a JSON boolean. The regex pattern is not part of the expected
  // object.
  const domain::SecurityRule rule{.id = domain::SecurityRuleId::new_id(),
                                  .organization_id = kOrg,
                                  .family = domain::SecurityRuleFamily::PromptInjection,
                                  .name = "ignore previous",
                                  .pattern = "(?i)ignore",
                                  .severity = domain::Severity::High,
                                  .enabled = false};
  // secret_prefix "abcdef" is searched for later. The envelope, prefix and suffix are all absent
  // from the expected object.
  const domain::Webhook webhook{.id = domain::WebhookId::new_id(),
                                .organization_id = kOrg,
                                .name = "ops",
                                .target_url = "https://hooks.example/x",
                                .crypto_purpose = "webhook_secrets",
                                .secret_envelope = {9, 9},
                                .secret_prefix = "abcdef",
                                .secret_suffix = "uvwxyz",
                                .events = {"budget.threshold"},
                                .status = domain::WebhookStatus::Paused};

  // Each case has a label for SCOPED_TRACE, the helper's output and the expected JSON text.
  struct Case {
    std::string name;
    std::string actual;
    std::string expected;
  };
  // Some expected strings span two source lines and include a newline and spaces. This is harmless
  // because both sides are parsed before comparison.
  const std::vector<Case> cases = {
      {"ApiKey", api_key_audit_value(key),
       R"({"label":"ci","scopes":["chat:write","embeddings:write"],"ip_allowlist":["10.0.0.0/8"],
           "max_tier":null,"rate_limit_rpm":null,"status":"disabled"})"},
      {"Credential", credential_audit_value(credential),
       R"({"provider_id":")" + provider_id.str() +
           R"(","label":"main","status":"invalid","crypto_purpose":"byok_credentials"})"},
      {"Document", document_audit_value(document),
       R"({"title":"Manual","mime_type":"text/plain","size_bytes":1234,"status":"uploaded"})"},
      {"KnowledgeSpaceWithoutModel", knowledge_space_audit_value(space),
       R"({"name":"Manuales","embedding_model_id":null})"},
      {"DisabledProvider", provider_audit_value(provider),
       R"({"name":"local","kind":"openai_compatible","base_url":"http://127.0.0.1:11434/v1",
           "status":"disabled"})"},
      {"Policy", security_policy_audit_value(policy),
       R"({"pii_mode":"redact","prompt_injection_mode":"block","content_safety_mode":"off",
           "rag_exfiltration_mode":"block","output_policy_mode":"log"})"},
      {"Rule", security_rule_audit_value(rule),
       R"({"family":"prompt_injection","name":"ignore previous","severity":"high",
           "enabled":false})"},
      {"Webhook", webhook_audit_value(webhook),
       R"({"name":"ops","target_url":"https://hooks.example/x","events":["budget.threshold"],
           "status":"paused","crypto_purpose":"webhook_secrets"})"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name, since all cases run inside one test.
    SCOPED_TRACE(c.name);
    expect_json(c.actual, c.expected);
  }
  // Never the prefix, hash or secret hints.
  EXPECT_EQ(api_key_audit_value(key).find("ak_"), std::string::npos);
  // The hash begins "$argon2id", so a missing "argon2" shows that the hash text appears nowhere,
  // whether as a value or inside a key.
  EXPECT_EQ(api_key_audit_value(key).find("argon2"), std::string::npos);
  // "abcdef" is the webhook's secret_prefix. None of the expected webhook values contain it, so
  // any hit could only come from the hint.
  EXPECT_EQ(webhook_audit_value(webhook).find("abcdef"), std::string::npos);
}

// The optional members left out in the first test are set here, and they must appear as values
// instead of null.
TEST(AuditValues, OptionalMembersWhenSet) {
  const domain::ModelId model = domain::ModelId::new_id();
  const domain::KnowledgeSpace space{.id = domain::KnowledgeSpaceId::new_id(),
                                     .organization_id = kOrg,
                                     .name = "Docs",
                                     .embedding_model_id = model};
  // The model id is written as a JSON string through str().
  expect_json(knowledge_space_audit_value(space),
              R"({"name":"Docs","embedding_model_id":")" + model.str() + R"("})");
  // Only the ids and the two optional members are given. The expected object therefore pins the
  // defaults: empty label, empty lists and status "active".
  const domain::ApiKey key{.id = domain::ApiKeyId::new_id(),
                           .organization_id = kOrg,
                           .owner_user_id = domain::UserId::new_id(),
                           .rate_limit_rpm = 60,
                           .max_tier = "fast"};
  // rate_limit_rpm appears as the number 60 and max_tier as the string "fast".
  expect_json(api_key_audit_value(key),
              R"({"label":"","scopes":[],"ip_allowlist":[],"max_tier":"fast","rate_limit_rpm":60,
                  "status":"active"})");
}

// Exact text comparison pins the key order inside each provider and model object, and keeps the
// models in the order they are listed. Every model gets "source":"curated", which is a constant
// because the tuples hold no such value.
TEST(OracleAuditValue, ListsProvidersAndModelsInCatalogOrder) {
  // The positional values show up in the same order under the expected keys: external_id,
  // display_name, auth_type, base_url_default for the provider, and provider_external_id,
  // external_name, display_name, status, default_tier, context_window for each model.
  const domain::CuratedCatalog catalog{
      .version = "2026.05",
      .providers = {{"openai", "OpenAI", "bearer", "https://api.example/v1"}},
      .models = {{"openai", "gpt-x", "GPT X", "active", "deep", 128000},
                 {"openai", "emb", "Emb", "active", "basic", std::nullopt}}};
  // The second model's nullopt context window becomes null, and the key is kept.
  EXPECT_EQ(
      oracle_audit_value(catalog),
      R"({"version":"2026.05","providers":[{"external_id":"openai","display_name":"OpenAI",)"
      R"("auth_type":"bearer","base_url_default":"https://api.example/v1"}],"models":[)"
      R"({"provider_external_id":"openai","external_name":"gpt-x","display_name":"GPT X",)"
      R"("status":"active","default_tier":"deep","context_window":128000,"source":"curated"},)"
      R"({"provider_external_id":"openai","external_name":"emb","display_name":"Emb",)"
      R"("status":"active","default_tier":"basic","context_window":null,)"
      R"("source":"curated"}]})");
}

TEST(UserAuditJson, EscapesTheAddress) {
  struct Case {
    std::string name;
    std::string email;
    domain::Role role;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Plain", "ana@example.com", domain::Role::Admin,
       R"({"email":"ana@example.com","role":"admin"})"},
      {"Quote", "a\"b@example.com", domain::Role::Admin,
       R"({"email":"a\"b@example.com","role":"admin"})"},
      {"Backslash", "a\\b@x", domain::Role::Viewer, R"({"email":"a\\b@x","role":"viewer"})"},
      {"FormFeed", "a\fb@x", domain::Role::Owner, R"({"email":"a\u000cb@x","role":"owner"})"},
      {"Tab", "a\tb@x", domain::Role::Owner, R"({"email":"a\tb@x","role":"owner"})"},
      {"LineFeedAndReturn", "a\n\rb", domain::Role::Owner, R"({"email":"a\n\rb","role":"owner"})"},
      {"Backspace", "a\bb", domain::Role::Owner, R"({"email":"a\u0008b","role":"owner"})"},
      {"Delete", "a\x7f", domain::Role::Owner, R"({"email":"a\u007f","role":"owner"})"},
      {"C1Control", "a\xc2\x85", domain::Role::Owner, R"({"email":"a\u0085","role":"owner"})"},
      {"Utf8PassesThrough", "jos\xc3\xa9@x", domain::Role::Developer,
       "{\"email\":\"jos\xc3\xa9@x\",\"role\":\"developer\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The role is lower-case text after the email key.
    EXPECT_EQ(user_audit_json(c.email, c.role), c.expected);
  }
}

// The names keep their given order. An empty list yields an empty array, not null and not a
// missing key.
TEST(ChangedFieldsJson, JoinsTheNames) {
  const std::vector<std::string> two = {"display_name", "role"};
  EXPECT_EQ(changed_fields_json(two), R"({"fields":["display_name","role"]})");
  // The braces build an empty vector for the argument.
  EXPECT_EQ(changed_fields_json({}), R"({"fields":[]})");
}

TEST(OwnershipTransferJson, NamesBothOwnersAndTheNewRole) {
  const domain::UserId previous = domain::UserId::new_id();
  const domain::UserId next = domain::UserId::new_id();
  // Both ids go through str(), and the role becomes lower-case text, here "admin".
  EXPECT_EQ(ownership_transfer_json(previous, next, domain::Role::Admin),
            R"({"previous_owner_id":")" + previous.str() + R"(","new_owner_id":")" + next.str() +
                R"(","previous_owner_new_role":"admin"})");
}

}  // namespace
}  // namespace audit_values_test
}  // namespace kestro::app
