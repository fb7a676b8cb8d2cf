/*
 * Drives select_chat_route against an in-memory catalog for one organization. Each Catalog owns
 * fake preference, model, provider and credential repositories, plus a circuit breaker, a secret
 * provider and a client factory; route() bundles them into ChatRoutingPorts with a
 * ChatRoutingInput. The helpers seal a credential for each provider, so routing must open it
 * through the secret provider. The tests pin locality by mode, ordering by ranking then price,
 * tier choice and the key's tier limit. They also cover skipping of unusable providers,
 * credentials and circuits, and how credential and repository failures map to stage errors.
 */
#include "application/usecases/chat/chat_routing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fakes/fake_circuit_breaker.hpp"
#include "support/fakes/fake_model_preferences_repo.hpp"
#include "support/fakes/fake_model_repo.hpp"
#include "support/fakes/fake_provider_client_factory.hpp"
#include "support/fakes/fake_provider_credential_repo.hpp"
#include "support/fakes/fake_provider_repo.hpp"
#include "support/fakes/fake_secret_provider.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace chat_routing_test {
namespace {

using domain::ModelLocality;
using domain::ModelTier;
using domain::RoutingMode;
using Kind = ChatStageError::Kind;
using testing_support::run_blocking;

// The price metadata read by routing. kPrice1 is cheaper than kPrice9, and kPrice1 is the default
// for added models.
constexpr auto kPrice1 = R"({"input_usd_per_1m_tokens":1,"output_usd_per_1m_tokens":1})";
constexpr auto kPrice9 = R"({"input_usd_per_1m_tokens":9,"output_usd_per_1m_tokens":9})";

// One organization, its catalog in fakes, and helpers that add a model with an active provider
// and credential.
struct Catalog {
  domain::OrgId org = domain::OrgId::new_id();
  testing_support::FakeModelPreferencesRepo preferences;
  testing_support::FakeModelRepo models;
  testing_support::FakeProviderRepo providers;
  testing_support::FakeProviderCredentialRepo credentials;
  testing_support::FakeCircuitBreaker breaker;
  testing_support::FakeSecretProvider secrets;
  testing_support::FakeProviderClientFactory clients;

  // The name embeds the id, so every provider is distinct. Providers are Active unless a test asks
  // otherwise.
  domain::Provider add_provider(domain::ProviderStatus status = domain::ProviderStatus::Active) {
    domain::Provider p{.id = domain::ProviderId::new_id(), .organization_id = org};
    p.name = "prov-" + p.id.str();
    p.base_url = "http://127.0.0.1:1/v1";
    p.status = status;
    providers.add(p);
    return p;
  }
  // The secret is sealed under the ByokCredentials purpose. Dereferencing assumes sealing
  // succeeds, so a failure injected with fail_next must come after this call.
  void add_credential(const domain::Provider& p, domain::CredentialStatus status,
                      std::string secret = "sk-test") {
    domain::ProviderCredential c{
        .id = domain::CredentialId::new_id(), .organization_id = org, .provider_id = p.id};
    c.crypto_purpose = "byok_credentials";
    c.secret_envelope = *secrets.seal(SecretPurpose::ByokCredentials, SecretBytes::copy_of(secret));
    c.status = status;
    credentials.add(std::move(c));
  }
  // Each call creates its own active provider and credential, so no two models share a provider.
  // add_model_on attaches to an existing provider instead.
  domain::Model add_model(std::string name, ModelTier tier, ModelLocality locality,
                          std::string metadata = kPrice1) {
    const domain::Provider p = add_provider();
    add_credential(p, domain::CredentialStatus::Active);
    return add_model_on(p, std::move(name), tier, locality, std::move(metadata));
  }
  domain::Model add_model_on(const domain::Provider& p, std::string name, ModelTier tier,
                             ModelLocality locality, std::string metadata = kPrice1) {
    domain::Model m{.id = domain::ModelId::new_id(), .organization_id = org, .provider_id = p.id};
    m.external_name = std::move(name);
    m.tier = tier;
    m.locality = locality;
    m.metadata_json = std::move(metadata);
    models.add(m);
    return m;
  }

  // `model` names a specific model, and `max_tier` is the key's limit as raw text; the refusal
  // cases show it is parsed during routing.
  std::expected<ChatRoute, ChatStageError> route(
      RoutingMode mode, std::optional<ModelTier> tier = std::nullopt,
      std::optional<std::string> model = std::nullopt,
      std::optional<std::string> max_tier = std::nullopt) {
    ChatRoutingPorts ports{preferences, models, providers, credentials, breaker, secrets, clients};
    ChatRoutingInput input{org, mode, tier, std::move(model), std::move(max_tier)};
    return run_blocking(select_chat_route(ports, std::move(input)));
  }
};

TEST(ChatRouting, AutoPrefersLocalAndCloudModeTakesCloud) {
  Catalog c;
  c.add_model("cloud-a", ModelTier::Balanced, ModelLocality::Cloud);
  c.add_model("local-a", ModelTier::Balanced, ModelLocality::Local);

  // With one local and one cloud model of the same tier, Auto picks the local one and reports that
  // preference as the reason.
  auto auto_route = c.route(RoutingMode::Auto);
  ASSERT_TRUE(auto_route.has_value());
  EXPECT_EQ(auto_route->model.external_name, "local-a");
  EXPECT_EQ(auto_route->reason, RouteReason::AutoLocalPreferred);

  auto cloud_route = c.route(RoutingMode::Cloud);
  ASSERT_TRUE(cloud_route.has_value());
  EXPECT_EQ(cloud_route->model.external_name, "cloud-a");
  // In Cloud mode only cloud-a qualifies, so the fallback list is empty. The JSON keys must appear
  // in exactly this order.
  EXPECT_EQ(cloud_route->route_decision_json,
            R"({"fallback_candidates":[],"mode":"cloud","model_id":")" +
                cloud_route->model.id.str() + R"(","provider_id":")" +
                cloud_route->provider.id.str() +
                R"(","reason_code":"cloud_policy_required","tier":"balanced"})");
  // The breaker key pairs the provider id with the model's external name, not its id.
  EXPECT_EQ(cloud_route->breaker_key, (CircuitKey{cloud_route->provider.id.str(), "cloud-a"}));
}

TEST(ChatRouting, RankingThenPriceThenId) {
  Catalog c;
  const auto cheap_local = c.add_model("cheap-local", ModelTier::Balanced, ModelLocality::Local);
  const auto ranked_cloud =
      c.add_model("ranked-cloud", ModelTier::Balanced, ModelLocality::Cloud, kPrice9);
  // The ranking names the dearer cloud model, and Auto takes it over the cheaper local one. The
  // reason then becomes AutoCloudFallback rather than a local preference.
  c.preferences.add(
      domain::ModelPreferences{.organization_id = c.org, .ranking = {ranked_cloud.id}});
  auto ranked = c.route(RoutingMode::Auto);
  ASSERT_TRUE(ranked.has_value());
  EXPECT_EQ(ranked->model.id, ranked_cloud.id);
  EXPECT_EQ(ranked->reason, RouteReason::AutoCloudFallback);

  Catalog priced;
  priced.add_model("dear", ModelTier::Balanced, ModelLocality::Cloud, kPrice9);
  // An unpriced model ("{}") is not treated as free: the kPrice1 model still beats it and the
  // kPrice9 one.
  priced.add_model("unpriced", ModelTier::Balanced, ModelLocality::Cloud, "{}");
  priced.add_model("cheap", ModelTier::Balanced, ModelLocality::Cloud, kPrice1);
  auto by_price = priced.route(RoutingMode::Cloud);
  ASSERT_TRUE(by_price.has_value());
  EXPECT_EQ(by_price->model.external_name, "cheap");
  (void)cheap_local;
}

TEST(ChatRouting, TierComesFromRequestPreferencesOrBalanced) {
  Catalog c;
  c.add_model("fast-one", ModelTier::Fast, ModelLocality::Cloud);
  c.add_model("balanced-one", ModelTier::Balanced, ModelLocality::Cloud);
  // With no tier and no preferences, Balanced is used, so the Fast model is passed over.
  EXPECT_EQ(c.route(RoutingMode::Cloud)->model.external_name, "balanced-one");
  EXPECT_EQ(c.route(RoutingMode::Cloud, ModelTier::Fast)->model.external_name, "fast-one");
  // A model named without a tier is looked for in every tier.
  EXPECT_EQ(c.route(RoutingMode::Cloud, std::nullopt, "fast-one")->model.external_name, "fast-one");
  // The organization's default tier replaces the Balanced fallback when the request names no tier.
  c.preferences.add(
      domain::ModelPreferences{.organization_id = c.org, .default_tier = ModelTier::Fast});
  EXPECT_EQ(c.route(RoutingMode::Cloud)->model.external_name, "fast-one");
}

struct RefusalCase {
  std::string name;
  std::optional<ModelTier> tier;
  std::optional<std::string> max_tier;
  Kind expected;
};

TEST(ChatRouting, KeyTierLimit) {
  // A requested tier above the limit is refused outright. With no tier, the default Balanced
  // exceeds "fast", so no model matches, which gives NoRouteAvailable instead. The limit is parsed
  // case-sensitively.
  const std::vector<RefusalCase> cases = {
      {"RequestedAboveLimit", ModelTier::Deep, "fast", Kind::TierNotAllowed},
      {"DefaultTierAboveLimitFindsNothing", std::nullopt, "fast", Kind::NoRouteAvailable},
      {"CapitalisedLimitIsConfigurationError", std::nullopt, "Fast", Kind::KeyMaxTierInvalid},
  };
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.name);
    Catalog c;
    c.add_model("deep-one", ModelTier::Deep, ModelLocality::Cloud);
    c.add_model("balanced-one", ModelTier::Balanced, ModelLocality::Cloud);
    auto r = c.route(RoutingMode::Cloud, rc.tier, std::nullopt, rc.max_tier);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, rc.expected);
  }
  // Surrounding spaces in the limit are tolerated, so " fast " parses as the fast tier.
  Catalog spaced;
  spaced.add_model("fast-one", ModelTier::Fast, ModelLocality::Cloud);
  EXPECT_TRUE(
      spaced.route(RoutingMode::Cloud, ModelTier::Fast, std::nullopt, " fast ").has_value());
}

TEST(ChatRouting, SkipsUnusableRoutes) {
  Catalog c;
  // A disabled provider is skipped even with an active credential. A provider whose only
  // credentials are disabled or expired is skipped too, which leaves no route.
  const auto disabled = c.add_provider(domain::ProviderStatus::Disabled);
  c.add_credential(disabled, domain::CredentialStatus::Active);
  c.add_model_on(disabled, "on-disabled", ModelTier::Balanced, ModelLocality::Cloud);
  const auto revoked = c.add_provider();
  c.add_credential(revoked, domain::CredentialStatus::Disabled);
  c.add_credential(revoked, domain::CredentialStatus::Expired);
  c.add_model_on(revoked, "no-credential", ModelTier::Balanced, ModelLocality::Cloud);
  auto none = c.route(RoutingMode::Cloud);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, Kind::NoRouteAvailable);

  // "open-circuit" would win on price. The open breaker forces the dearer "next" instead, which
  // shows that open circuits are skipped rather than refused.
  const auto open = c.add_model("open-circuit", ModelTier::Balanced, ModelLocality::Cloud);
  const auto next = c.add_model("next", ModelTier::Balanced, ModelLocality::Cloud, kPrice9);
  c.breaker.set_open(CircuitKey{open.provider_id.str(), "open-circuit"}, true);
  auto r = c.route(RoutingMode::Cloud);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->model.id, next.id);
}

TEST(ChatRouting, CredentialIsOpenedOnlyIntoTheClient) {
  Catalog c;
  c.add_model("m", ModelTier::Balanced, ModelLocality::Cloud);
  auto r = c.route(RoutingMode::Cloud);
  ASSERT_TRUE(r.has_value());
  // The factory saw one endpoint carrying the opened key, while the decision JSON never contains
  // the secret.
  const auto endpoints = c.clients.endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  ASSERT_TRUE(endpoints[0].api_key.has_value());
  EXPECT_EQ(endpoints[0].api_key->view(), "sk-test");
  EXPECT_EQ(r->route_decision_json.find("sk-test"), std::string::npos);

  Catalog broken;
  const auto m = broken.add_model("m", ModelTier::Balanced, ModelLocality::Cloud);
  // An unopenable secret refuses the route. The error carries the provider id as detail and names
  // the credential.
  broken.secrets.fail_next(SecretProviderError::malformed());
  auto refused = broken.route(RoutingMode::Cloud);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::CredentialUnreadable);
  EXPECT_EQ(refused.error().detail, m.provider_id.str());
  EXPECT_FALSE(refused.error().credential_id.empty());

  Catalog binary;
  const auto p = binary.add_provider();
  // The secret opens but is not valid UTF-8 text, which gives its own refusal kind.
  binary.add_credential(p, domain::CredentialStatus::Active, std::string("\xff\xfe", 2));
  binary.add_model_on(p, "m", ModelTier::Balanced, ModelLocality::Cloud);
  auto not_text = binary.route(RoutingMode::Cloud);
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error().kind, Kind::CredentialNotUtf8);
}

TEST(ChatRouting, RepositoryFailureIsBackend) {
  Catalog c;
  c.add_model("m", ModelTier::Balanced, ModelLocality::Cloud);
  // A failing model read ends routing with RoutingBackend, and the repository's message is kept in
  // the reason.
  c.models.fail_next(RepositoryError::backend("io error"));
  auto r = c.route(RoutingMode::Cloud);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::RoutingBackend);
  EXPECT_NE(r.error().reason.find("io error"), std::string::npos) << r.error().reason;
}

}  // namespace
}  // namespace chat_routing_test
}  // namespace kestro::app
