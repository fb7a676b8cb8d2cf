/*
 * Checks the closed word sets of the domain. Each set parses only its exact lower-case words, maps
 * them to codes in declaration order and prints them back unchanged. A few types get extra checks:
 * tier ordering, onboarding steps whose parse error carries the refused text, switching on a
 * parsed value, and the exact-word embeddings capability test.
 */
#include "domain/enums.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::domain {
namespace enums_test {
namespace {

// Every word of a set parses to its own code, in declaration order, and nothing else does.
template <typename E>
void expect_exact_words(const std::vector<std::string>& words) {
  // The size check comes first, so a value added to the type but left out of the list fails here
  // instead of going untested.
  ASSERT_EQ(E::size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i]);
    auto parsed = E::parse(words[i]);
    ASSERT_TRUE(parsed.has_value());
    // The word's index in the list is its expected code, and text() must return the same word.
    EXPECT_EQ(parsed->code(), i);
    EXPECT_EQ(parsed->text(), words[i]);
  }
  // The refused variants are built from "active"; for sets that contain it they differ only in
  // case or padding, and for the other sets they are simply unknown words.
  for (const std::string& bad : {std::string("Active"), std::string(" active"),
                                 std::string("ACTIVE"), std::string("active "), std::string()}) {
    SCOPED_TRACE("refuses \"" + bad + "\"");
    EXPECT_FALSE(E::parse(bad).has_value());
  }
}

TEST(DomainWordSets, ParseExactlyTheirWordsInCodeOrder) {
  // Each list is written in code order, so it doubles as the expected numbering.
  expect_exact_words<UserStatus>({"active", "invited", "disabled"});
  expect_exact_words<ModelTier>({"basic", "fast", "balanced", "deep"});
  expect_exact_words<ModelLocality>({"local", "cloud"});
  expect_exact_words<ModelStatus>({"active", "inactive", "deprecated"});
  expect_exact_words<MessageRole>({"system", "user", "assistant", "tool"});
  expect_exact_words<Severity>({"info", "low", "medium", "high", "critical"});
  expect_exact_words<ProposalStatus>({"pending", "approved", "rejected", "applied", "expired"});
  expect_exact_words<KnowledgeSpaceStatus>({"active", "disabled"});
  expect_exact_words<ProviderStatus>({"active", "disabled"});
  expect_exact_words<CredentialStatus>({"active", "invalid", "disabled", "expired"});
  expect_exact_words<DocumentStatus>({"uploaded", "extracting", "chunking", "embedding", "indexing",
                                      "ready", "error", "quarantined", "deleted"});
  expect_exact_words<EmbeddingJobStatus>(
      {"pending", "running", "succeeded", "failed", "cancelled"});
  expect_exact_words<SecurityRuleFamily>(
      {"pii", "prompt_injection", "content_safety", "rag_exfiltration", "output_policy"});
  expect_exact_words<SecurityPolicyMode>({"off", "log", "block", "redact"});
  expect_exact_words<WebhookStatus>({"active", "paused", "disabled"});
  expect_exact_words<WebhookDeliveryStatus>({"pending", "succeeded", "failed", "retrying", "dead"});
  expect_exact_words<ApiKeyStatus>({"active", "disabled", "revoked", "expired"});
  expect_exact_words<AuditActorType>({"user", "api_key", "system"});
  expect_exact_words<SecurityDecision>({"allow", "log", "redact", "block"});
  expect_exact_words<RequestLogStatus>({"success", "error", "rejected", "cancelled"});
  expect_exact_words<RoutingMode>({"local", "cloud", "auto"});
  expect_exact_words<ConversationStatus>({"active", "archived", "deleted"});
  expect_exact_words<CapabilityEffect>({"grant", "deny"});
  // A one-word set still goes through the refusal checks.
  expect_exact_words<MfaMethod>({"totp"});
  expect_exact_words<ProviderKind>({"openai_compatible"});
}

TEST(EmbeddingJobStatus, CancelledHasTwoLs) {
  // The one-L spelling is refused.
  EXPECT_FALSE(EmbeddingJobStatus::parse("canceled").has_value());
  EXPECT_EQ(EmbeddingJobStatus::parse("cancelled"), EmbeddingJobStatus::Cancelled);
  // Cancelled is code 4, the last of the five job statuses.
  EXPECT_EQ(EmbeddingJobStatus(EmbeddingJobStatus::Cancelled).code(), 4);
}

TEST(ModelTier, OrdersByCode) {
  // Tiers compare by code, so basic < fast < balanced < deep.
  const ModelTier basic = ModelTier::Basic, fast = ModelTier::Fast, deep = ModelTier::Deep;
  EXPECT_LE(basic, fast);
  EXPECT_FALSE(fast <= basic);
  // Deep lies above every other tier, and <= holds for a tier compared with itself.
  for (ModelTier t : {ModelTier::Basic, ModelTier::Fast, ModelTier::Balanced}) {
    EXPECT_FALSE(deep <= t) << t;
  }
  EXPECT_LE(deep, ModelTier(ModelTier::Deep));
}

TEST(OnboardingStep, ParsesItsStepsAndNamesAnUnknownOne) {
  const std::vector<std::string> steps = {"bootstrap_owner",  "mfa_enrollment", "first_provider",
                                          "first_credential", "first_model",    "locale_timezone",
                                          "smoke_call"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto parsed = OnboardingStep::parse(steps[i]);
    ASSERT_TRUE(parsed.has_value()) << steps[i];
    EXPECT_EQ(parsed->code(), i);
  }
  // Parse errors carry the refused text exactly as given, including an empty string and trailing
  // space.
  for (const std::string& unknown :
       {std::string("Smoke_Call"), std::string("smoke call "), std::string()}) {
    auto parsed = OnboardingStep::parse(unknown);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text, unknown);
  }
}

TEST(DomainWordSets, SwitchAndCompareThroughTheirValues) {
  const UserStatus status = *UserStatus::parse("invited");
  EXPECT_TRUE(status == UserStatus::Invited);
  EXPECT_TRUE(status != UserStatus::Active);
  int seen = -1;
  // The parsed wrapper works directly in a switch with the enumerators as case labels.
  switch (status) {
    case UserStatus::Active: seen = 0; break;
    case UserStatus::Invited: seen = 1; break;
    case UserStatus::Disabled: seen = 2; break;
  }
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace enums_test
}  // namespace kestro::domain

namespace kestro::domain {
namespace enums_test {
namespace {

TEST(SupportsEmbeddings, NeedsTheExactWord) {
  struct Case {
    std::string name;
    std::vector<std::string> capabilities;
    bool expected;
  };
  // Only the exact word "embeddings" counts; other capabilities next to it do not matter, and an
  // empty list gives false.
  const std::vector<Case> cases = {
      {"Exact", {"chat", "embeddings"}, true},
      {"Singular", {"embedding"}, false},
      {"CapitalFirstLetter", {"Embeddings"}, false},
      {"Padded", {" embeddings"}, false},
      {"Empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(supports_embeddings(c.capabilities), c.expected);
  }
}

}  // namespace
}  // namespace enums_test
}  // namespace kestro::domain
