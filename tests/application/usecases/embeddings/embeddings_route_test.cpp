// The embeddings route choice over in-memory stores: what the database cannot hold (credentials
// of another purpose) and the order of the candidates.

#include "application/usecases/embeddings/embeddings_route.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fakes/fake_model_repo.hpp"
#include "support/fakes/fake_provider_client_factory.hpp"
#include "support/fakes/fake_provider_credential_repo.hpp"
#include "support/fakes/fake_provider_repo.hpp"
#include "support/fakes/fake_secret_provider.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace embeddings_route_test {
namespace {

using domain::ModelLocality;
using domain::ModelTier;
using domain::RoutingMode;
using testing_support::run_blocking;

// Holds shared in-memory stores for one organization; the add_* helpers write into them and deps()
// hands the same pointers to the route.
struct Stores {
  std::shared_ptr<testing_support::FakeModelRepo> models =
      std::make_shared<testing_support::FakeModelRepo>();
  std::shared_ptr<testing_support::FakeProviderRepo> providers =
      std::make_shared<testing_support::FakeProviderRepo>();
  std::shared_ptr<testing_support::FakeProviderCredentialRepo> credentials =
      std::make_shared<testing_support::FakeProviderCredentialRepo>();
  std::shared_ptr<testing_support::FakeSecretProvider> secrets =
      std::make_shared<testing_support::FakeSecretProvider>();
  std::shared_ptr<testing_support::FakeProviderClientFactory> clients =
      std::make_shared<testing_support::FakeProviderClientFactory>();
  domain::OrgId org = domain::OrgId::new_id();

  // The route gets the same shared pointers, so the test can read what it did afterwards, for
  // example the endpoints built by `clients`.
  EmbeddingProviderDeps deps() const { return {models, providers, credentials, secrets, clients}; }

  domain::ProviderId add_provider() {
    domain::Provider p{.id = domain::ProviderId::new_id(), .organization_id = org, .name = "p"};
    providers->add(p);
    return p.id;
  }
  // Each key is sealed under ByokCredentials whatever `purpose` says, so only the stored
  // crypto_purpose text tells the credentials apart. created_at is 2,000,000,000 s minus the age,
  // so a larger age means an older credential.
  void add_credential(const domain::ProviderId& provider, std::string purpose, std::string key,
                      int age_seconds) {
    auto sealed = secrets->seal(SecretPurpose::ByokCredentials, SecretBytes::copy_of(key));
    credentials->add(domain::ProviderCredential{
        .id = domain::CredentialId::new_id(),
        .organization_id = org,
        .provider_id = provider,
        .crypto_purpose = std::move(purpose),
        .secret_envelope = sealed.value(),
        .created_at = domain::Timestamp{std::chrono::seconds(2'000'000'000 - age_seconds)}});
  }
  // Gives the model the "embeddings" capability, so it counts as a candidate.
  void add_model(const domain::ProviderId& provider, std::string name) {
    models->add(domain::Model{.id = domain::ModelId::new_id(),
                              .organization_id = org,
                              .provider_id = provider,
                              .external_name = std::move(name),
                              .capabilities = {"embeddings"}});
  }
};

// The first provider's only credential has another purpose, so its model "a" must not be chosen.
// The second provider has a newer credential of the wrong purpose (age 10) and an older BYOK one
// (age 20), so the purpose filter has to run before any preference for recency.
TEST(SelectEmbeddingsRoute, OnlyByokCredentialsCount) {
  Stores s;
  const auto other_purpose = s.add_provider();
  s.add_credential(other_purpose, "webhook_secrets", "sk-wrong", 10);
  s.add_model(other_purpose, "a");
  const auto mixed = s.add_provider();
  s.add_credential(mixed, "byok_credentials", "sk-right", 20);
  s.add_credential(mixed, "conversation_messages", "sk-newer-wrong", 10);
  s.add_model(mixed, "b");

  const auto deps = s.deps();
  const auto route =
      run_blocking(select_embeddings_route(deps, s.org, RoutingMode::Auto, std::nullopt));
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->model, "b");
  const auto endpoints = s.clients->endpoints();
  // Exactly one client is built, and its key is the BYOK one rather than the newer credential on
  // the same provider.
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].api_key->view(), "sk-right");
}

// Four fresh ids in ascending byte order.
std::vector<domain::ModelId> ascending_ids() {
  std::vector<domain::ModelId> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(domain::ModelId::new_id());
  // Sorted by their text form, so ids[0] has the smallest text and ids[3] the largest.
  std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.view() < b.view(); });
  return ids;
}

// Each candidate gets its own organization and provider, so only id, tier and locality can decide
// the order.
domain::Model model(const domain::ModelId& id, ModelTier tier, ModelLocality locality) {
  return domain::Model{.id = id,
                       .organization_id = domain::OrgId::new_id(),
                       .provider_id = domain::ProviderId::new_id(),
                       .tier = tier,
                       .locality = locality};
}

TEST(PickEmbeddingModel, OrdersByLocalityInAutoThenTierThenId) {
  const auto ids = ascending_ids();
  // The list is not in winner order, so the result cannot come from list position alone.
  const std::vector<domain::Model> candidates = {
      model(ids[2], ModelTier::Basic, ModelLocality::Cloud),
      model(ids[1], ModelTier::Deep, ModelLocality::Local),
      model(ids[3], ModelTier::Fast, ModelLocality::Cloud),
      model(ids[0], ModelTier::Deep, ModelLocality::Local),
  };
  struct Case {
    RoutingMode mode;
    std::size_t winner;
  };
  // Auto: local before cloud, then the smaller id among the two local deep ones. Otherwise the
  // lowest tier wins, wherever it runs.
  for (const Case c : {Case{RoutingMode::Auto, 3}, Case{RoutingMode::Cloud, 0},
                       Case{RoutingMode::Local, 0}}) {
    SCOPED_TRACE(c.mode.text());
    // Pointers are compared, so the result must point into `candidates` itself, not into a copy.
    EXPECT_EQ(pick_embedding_model(candidates, c.mode), &candidates[c.winner]);
  }
  // With no candidates there is nothing to pick, and the result is nullptr.
  EXPECT_EQ(pick_embedding_model({}, RoutingMode::Auto), nullptr);
}

}  // namespace
}  // namespace embeddings_route_test
}  // namespace kestro::app
