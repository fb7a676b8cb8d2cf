// The in-memory fakes of the settings and catalog ports keep the promises the PostgreSQL
// repositories keep: the differing no-row outcomes, unique names, refused ranges, three-state
// patches, completion stamped once, and list order.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fakes/fake_model_preferences_repo.hpp"
#include "support/fakes/fake_model_repo.hpp"
#include "support/fakes/fake_onboarding_repo.hpp"
#include "support/fakes/fake_provider_credential_repo.hpp"
#include "support/fakes/fake_provider_repo.hpp"
#include "support/fakes/fake_security_rule_repo.hpp"
#include "support/fakes/fake_system_config_repo.hpp"
#include "support/run_blocking.hpp"

namespace kestro::testing_support {
namespace settings_fakes_test {
namespace {

using app::Clearable;
using app::RepositoryError;

// Names are unique per organization and family regardless of letter case, and empty names are
// refused. The pattern patch has three states, an update from another organization answers no row,
// and list pages run newest first.
TEST(FakeSecurityRuleRepo, NamesAreUniquePerFamilyAndCheckedForLength) {
  FakeSecurityRuleRepo repo;
  const auto org = domain::OrgId::new_id();
  auto rule = run_blocking(repo.insert({.organization_id = org, .name = "Emails"}));
  ASSERT_TRUE(rule);
  // An insert without config stores the empty JSON object text.
  EXPECT_EQ(rule->config, "{}");
  // Only the letter case differs from "Emails" in the same default family, and the insert is
  // refused with the index name.
  EXPECT_EQ(run_blocking(repo.insert({.organization_id = org, .name = "EMAILS"})),
            std::unexpected(
                RepositoryError::unique_violation("security_rules_org_family_name_uidx")));
  // The same name in another family is accepted, so uniqueness is scoped to the family.
  EXPECT_TRUE(run_blocking(repo.insert({.organization_id = org,
                                        .family = domain::SecurityRuleFamily::OutputPolicy,
                                        .name = "EMAILS"})));
  // An empty name is a range error, not a unique or backend error.
  EXPECT_EQ(run_blocking(repo.insert({.organization_id = org, .name = ""})),
            std::unexpected(
                RepositoryError::precondition_failed("security_rules.name fuera de rango")));

  auto patterned = run_blocking(
      repo.update(org, rule->id, {.pattern = Clearable<std::string>::set("x+")}));
  ASSERT_TRUE(patterned && *patterned);
  EXPECT_EQ((*patterned)->pattern, "x+");
  // A patch that leaves pattern unset keeps the stored value; only set and clear change it.
  auto kept = run_blocking(repo.update(org, rule->id, {.enabled = false}));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->pattern, "x+");
  auto cleared =
      run_blocking(repo.update(org, rule->id, {.pattern = Clearable<std::string>::clear()}));
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_EQ((*cleared)->pattern, std::nullopt);
  // An update from another organization is a success holding no row, unlike the credential
  // repository, which answers not_found.
  auto foreign = run_blocking(repo.update(domain::OrgId::new_id(), rule->id, {}));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(*foreign, std::nullopt);

  // Two rules exist, "Emails" and the OutputPolicy one, since the refused inserts stored nothing;
  // a page of one holds the newer rule.
  auto listed = run_blocking(repo.list(org, {.limit = 1}));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Paging after the first page's id yields the remaining, older rule.
  auto rest = run_blocking(repo.list(org, {.after = listed->front().id}));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(rest->front().id, rule->id);  // the oldest comes last
}

// Completing each step in turn grows completed_steps by one, and completed_at is set only by the
// step that fills the last gap. Repeating a done step changes neither the list nor the stamp.
TEST(FakeOnboardingRepo, CompletionIsStampedOnceWhenEveryStepIsDone) {
  FakeOnboardingRepo repo;
  const auto org = domain::OrgId::new_id();
  // An organization with no row finds nothing instead of an error.
  EXPECT_EQ(run_blocking(repo.find(org)), (FakeOnboardingRepo::FindResult(std::nullopt)));
  std::optional<domain::Timestamp> stamped;
  for (std::size_t i = 0; i < domain::OnboardingStep::size(); ++i) {
    // Steps are built from each index from zero up to size(), so every step value is completed
    // exactly once.
    const domain::OnboardingStep step(static_cast<domain::OnboardingStep::Value>(i));
    auto state = run_blocking(repo.complete_step(org, step));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->completed_steps.size(), i + 1);
    EXPECT_EQ(state->completed_at.has_value(), i + 1 == domain::OnboardingStep::size());
    stamped = state->completed_at;
  }
  // This step is already done: completion is not restamped and the step is not added twice.
  auto again = run_blocking(repo.complete_step(org, domain::OnboardingStep::SmokeCall));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->completed_at, stamped);
  EXPECT_EQ(again->completed_steps.size(), domain::OnboardingStep::size());
}

// get() answers the default config until something is stored, and a zero retention is refused
// without storing. Each put merges only the fields it sets into the stored row.
TEST(FakeSystemConfigRepo, DefaultsUntilPutAndRetentionsRefused) {
  FakeSystemConfigRepo repo;
  EXPECT_EQ(run_blocking(repo.get()), app::SystemConfig{});
  EXPECT_EQ(run_blocking(repo.put({.log_retention_days = 0})),
            std::unexpected(RepositoryError::precondition_failed(
                "system_config.log_retention_days fuera de rango")));
  // The refused put left nothing stored.
  EXPECT_FALSE(repo.stored());
  auto set = run_blocking(
      repo.put({.otlp_endpoint = Clearable<std::string>::set("http://c"), .otlp_enabled = true}));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->otlp_endpoint, "http://c");
  // Retention was not in the patch, so the default of 90 is filled in.
  EXPECT_EQ(set->log_retention_days, 90);
  auto kept = run_blocking(repo.put({.default_locale = "en"}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->otlp_endpoint, "http://c");
  auto cleared = run_blocking(repo.put({.otlp_endpoint = Clearable<std::string>::clear()}));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->otlp_endpoint, std::nullopt);
  // Clearing the endpoint leaves otlp_enabled as the earlier put set it.
  EXPECT_TRUE(cleared->otlp_enabled);
}

// Provider names are unique per organization regardless of case, and lookups by name ignore case.
// Writes to a soft-deleted provider fail with not_found, and a deleted provider frees its name.
TEST(FakeProviderRepo, WritesToMissingProvidersAreNotFoundAndNamesAreUnique) {
  FakeProviderRepo repo;
  const auto org = domain::OrgId::new_id();
  auto p = run_blocking(repo.insert({.organization_id = org, .name = "Acme"}));
  ASSERT_TRUE(p);
  EXPECT_EQ(run_blocking(repo.insert({.organization_id = org, .name = "acme"})),
            std::unexpected(RepositoryError::unique_violation("providers_org_name_uidx")));
  auto by_name = run_blocking(repo.find_by_name(org, "ACME"));
  ASSERT_TRUE(by_name);
  EXPECT_EQ(*by_name, std::optional(*p));
  EXPECT_TRUE(run_blocking(repo.soft_delete(org, p->id)));
  // A second delete fails as not_found, whereas the model repository answers false.
  EXPECT_EQ(run_blocking(repo.soft_delete(org, p->id)),
            std::unexpected(RepositoryError::not_found()));
  EXPECT_EQ(run_blocking(repo.update(org, p->id, {})),
            std::unexpected(RepositoryError::not_found()));
  // The deleted "Acme" no longer holds the name, so its upper-case form is accepted.
  EXPECT_TRUE(run_blocking(repo.insert({.organization_id = org, .name = "ACME"})));
}

// last_error takes set, keep and clear like the other three-state fields, and listing by provider
// puts the newer credential first.
TEST(FakeProviderCredentialRepo, ErrorIsThreeStateAndListsAreNewestFirst) {
  FakeProviderCredentialRepo repo;
  const auto org = domain::OrgId::new_id();
  const auto provider = domain::ProviderId::new_id();
  auto older = run_blocking(repo.insert({.organization_id = org, .provider_id = provider}));
  auto newer = run_blocking(repo.insert({.organization_id = org, .provider_id = provider}));
  ASSERT_TRUE(older && newer);
  auto failed = run_blocking(
      repo.update(org, older->id, {.last_error = Clearable<std::string>::set("401")}));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->last_error, "401");
  auto kept = run_blocking(repo.update(org, older->id, {.label = "x"}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->last_error, "401");
  auto cleared =
      run_blocking(repo.update(org, older->id, {.last_error = Clearable<std::string>::clear()}));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->last_error, std::nullopt);
  // No cursor, and a limit of 50 that covers both rows.
  auto listed = run_blocking(repo.list_by_provider(org, provider, std::nullopt, 50));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front().id, newer->id);
  // Here an update from another organization is a not_found error, not an empty success.
  EXPECT_EQ(run_blocking(repo.update(domain::OrgId::new_id(), older->id, {})),
            std::unexpected(RepositoryError::not_found()));
}

// A context_window of 0 is refused. Soft delete reports true and then false instead of an error,
// and updating a deleted model succeeds with no row.
TEST(FakeModelRepo, MissingModelsAreNoneOrFalseAndLimitsAreChecked) {
  FakeModelRepo repo;
  const auto org = domain::OrgId::new_id();
  const auto provider = domain::ProviderId::new_id();
  EXPECT_EQ(run_blocking(repo.insert(
                {.organization_id = org, .provider_id = provider, .context_window = 0})),
            std::unexpected(
                RepositoryError::precondition_failed("models.context_window fuera de rango")));
  auto deep = run_blocking(repo.insert({.organization_id = org,
                                        .provider_id = provider,
                                        .external_name = "d",
                                        .tier = domain::ModelTier::Deep}));
  auto basic = run_blocking(repo.insert({.organization_id = org,
                                         .provider_id = provider,
                                         .external_name = "b",
                                         .tier = domain::ModelTier::Basic}));
  ASSERT_TRUE(deep && basic);
  auto listed = run_blocking(repo.list({.organization_id = org}));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front().id, basic->id);  // "basic" sorts before "deep"
  EXPECT_EQ(run_blocking(repo.soft_delete(org, deep->id)), true);
  EXPECT_EQ(run_blocking(repo.soft_delete(org, deep->id)), false);
  // A write to a deleted model answers an empty success rather than not_found.
  EXPECT_EQ(run_blocking(repo.update(org, deep->id, {})),
            (FakeModelRepo::FindResult(std::nullopt)));
}

// upsert replaces every field with what it is given, so fields left out fall back to their
// defaults, while created_at is kept from the first insert.
TEST(FakeModelPreferencesRepo, UpsertReplacesWholeAndKeepsCreation) {
  FakeModelPreferencesRepo repo;
  const auto org = domain::OrgId::new_id();
  EXPECT_EQ(run_blocking(repo.find(org)), (FakeModelPreferencesRepo::FindResult(std::nullopt)));
  auto first = run_blocking(repo.upsert(org, {.default_mode = domain::RoutingMode::Cloud,
                                              .default_tier = domain::ModelTier::Fast,
                                              .ranking = {domain::ModelId::new_id()}}));
  ASSERT_TRUE(first);
  auto second = run_blocking(repo.upsert(org, {}));
  ASSERT_TRUE(second);
  // The empty preferences set the mode back to Auto and drop the tier and the ranking.
  EXPECT_EQ(second->default_mode, domain::RoutingMode::Auto);
  EXPECT_EQ(second->default_tier, std::nullopt);
  EXPECT_TRUE(second->ranking.empty());
  EXPECT_EQ(second->created_at, first->created_at);
}

}  // namespace
}  // namespace settings_fakes_test
}  // namespace kestro::testing_support
