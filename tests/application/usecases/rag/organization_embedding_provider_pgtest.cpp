// The organization embedding provider against the PostgreSQL of scripts/test and a mock
// provider on loopback: every failure before the provider call, the choice of model and
// credential, two organizations at once, and a change taking effect on the next call.

#include "application/usecases/rag/organization_embedding_provider.hpp"

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "application/ports/provider_client_factory.hpp"
#include "infra/secrets/aes_gcm.hpp"
#include "infra/secrets/local_kek_secret_provider.hpp"
#include "support/embeddings_env.hpp"
#include "support/test_env.hpp"

namespace kestro::app {
namespace organization_embedding_provider_pgtest {
namespace {

using domain::CredentialStatus;
using domain::ModelLocality;
using domain::ModelStatus;
using domain::ModelTier;
using domain::ProviderStatus;
using testing_support::EmbeddingsEnv;
using testing_support::EmbeddingsEnvOptions;
using testing_support::MockAnswer;
using testing_support::ModelOptions;
using testing_support::MockProvider;
using testing_support::SeededOrg;
using testing_support::SeededProvider;

namespace t = embedding_texts;

// Each call builds a fresh resolver from the env's provider deps, so nothing carries over between
// calls to this helper. It resolves the organization's provider and embeds the one input "hola"
// under the given model name, running the coroutine to completion on the env. The default "emb"
// matches the external name every seeding in this file gives its models.
EmbeddingProvider::EmbedResult embed(EmbeddingsEnv& env, const domain::OrgId& org,
                                     std::string model = "emb") {
  OrganizationEmbeddingProviderResolver resolver(env.provider_deps());
  std::shared_ptr<EmbeddingProvider> provider = resolver.for_organization(org);
  EmbeddingRequest request{std::move(model), {"hola"}};
  return env.run(provider->embed(std::move(request)));
}

// The bearer key the mock saw on its last request.
bool last_call_used_key(EmbeddingsEnv& env, std::string_view key) {
  // Works on a copy of the mock's recorded requests. With none recorded it returns false rather
  // than calling back() on an empty vector.
  const auto requests = env.mock().requests();
  if (requests.empty()) return false;
  // Matches the header value together with its closing CRLF, so a key that is a prefix of another
  // does not count. For example, "Bearer sk-older\r\n" is not found in "Bearer
  // sk-older-active\r\n".
  return requests.back().raw.find("Bearer " + std::string(key) + "\r\n") != std::string::npos;
}

// Builds an expected error for comparing whole with operator== against a result, so message,
// retryable flag and kind must all agree.
EmbeddingError error_of(std::string_view message, bool retryable, EmbeddingErrorKind kind) {
  return EmbeddingError{std::string(message), retryable, kind};
}

// Seals with a second LocalKekSecretProvider built from a fresh random 32-byte key, so the stored
// blob is not one the env's own secret provider produced. EXPECT_TRUE records a failed fill_random
// but goes on, and value() throws if sealing fails.
std::vector<std::uint8_t> sealed_under_other_version(std::string_view secret) {
  SecretBytes kek(32);
  EXPECT_TRUE(infra::fill_random(kek.bytes()));
  const infra::LocalKekSecretProvider other(2, std::move(kek));
  return other.seal(SecretPurpose::ByokCredentials, SecretBytes::copy_of(secret)).value();
}

// What a row of the failure table seeds in a fresh organization of the shared env.
enum class Seed {
  Nothing,
  // Three models named "emb", each with its own provider and active credential. The two listed
  // first offer only "chat".
  FirstTwoListedCannotEmbed,
  InactiveModel,
  DeletedProvider,
  DisabledProvider,
  // The provider's only credential is stored as Disabled.
  OnlyDisabledCredential,
  // The credential blob comes from sealed_under_other_version.
  OtherKeyVersion,
  NotUtf8,
};

// One row of the table; expected is compared whole against the returned error.
struct FailureCase {
  std::string name;
  Seed seed;
  EmbeddingError expected;
};

// Each row seeds a fresh organization and embeds once. It checks the exact error, and that the
// mock's request count did not grow, which shows the failure came before any provider call.
TEST(OrganizationEmbeddingProvider, FailsBeforeTheProviderWithTheFixedError) {
  const EmbeddingErrorKind kUnavailable = EmbeddingErrorKind::Unavailable;
  // Rows where no model is found end as non-retryable Rejected. Provider and credential rows end
  // as retryable Unavailable.
  const std::vector<FailureCase> cases = {
      {"NoModelOfThatName", Seed::Nothing,
       error_of(t::kModelUnavailable, false, EmbeddingErrorKind::Rejected)},
      {"OnlyTheFirstTwoListedAreExamined", Seed::FirstTwoListedCannotEmbed,
       error_of(t::kModelUnavailable, false, EmbeddingErrorKind::Rejected)},
      {"InactiveModelIsNotListed", Seed::InactiveModel,
       error_of(t::kModelUnavailable, false, EmbeddingErrorKind::Rejected)},
      {"DeletedProvider", Seed::DeletedProvider,
       error_of(t::kProviderUnavailable, true, kUnavailable)},
      {"DisabledProvider", Seed::DisabledProvider,
       error_of(t::kProviderInactive, true, kUnavailable)},
      {"NoActiveCredential", Seed::OnlyDisabledCredential,
       error_of(t::kCredentialUnavailable, true, kUnavailable)},
      {"SealedUnderOtherKeyVersion", Seed::OtherKeyVersion,
       error_of(t::kCredentialInvalid, true, kUnavailable)},
      {"SecretNotUtf8", Seed::NotUtf8, error_of(t::kCredentialInvalid, true, kUnavailable)},
  };
  // One env and one mock serve every row. Each row gets its own organization, so earlier seeds
  // cannot affect later rows.
  EmbeddingsEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SeededOrg org = env.seed_org();
    switch (c.seed) {
      // The organization has no models at all, so "emb" resolves to nothing.
      case Seed::Nothing: break;
      case Seed::FirstTwoListedCannotEmbed: {
        // Listed local first, then by tier word: "balanced" before "fast".
        const ModelOptions rows[] = {
            {"emb", {"chat"}, ModelTier::Deep, ModelLocality::Local},
            {"emb", {"chat"}, ModelTier::Balanced, ModelLocality::Cloud},
            {"emb", {"embeddings"}, ModelTier::Fast, ModelLocality::Cloud}};
        // The ranking is Deep/Local, then Balanced/Cloud, then Fast/Cloud. Only the third model
        // can embed, yet the row still ends with kModelUnavailable, which shows that no more than
        // two listed models are examined.
        for (const auto& row : rows) {
          const SeededProvider p = env.add_provider(org, env.mock().base_url());
          env.add_credential(org, p.id, "sk-any");
          env.add_model(org, p.id, row);
        }
        break;
      }
      // These seeds share one provider with one model "emb" and then change exactly one thing from
      // a working route.
      case Seed::InactiveModel:
      case Seed::DeletedProvider:
      case Seed::DisabledProvider:
      case Seed::OnlyDisabledCredential:
      case Seed::OtherKeyVersion:
      case Seed::NotUtf8: {
        const SeededProvider p = env.add_provider(org, env.mock().base_url());
        // The other ModelOptions fields keep their defaults. The passing tests below show those
        // defaults describe a model that can embed.
        ModelOptions model{.external_name = "emb"};
        // The inactive model stays stored but is not listed, so this row ends just like Nothing.
        if (c.seed == Seed::InactiveModel) model.status = ModelStatus::Inactive;
        env.add_model(org, p.id, model);
        if (c.seed == Seed::OtherKeyVersion) {
          // The blob was sealed by a foreign provider, so opening it fails and the result is
          // kCredentialInvalid.
          env.add_sealed_credential(org, p.id, sealed_under_other_version("sk-other"));
        } else if (c.seed == Seed::NotUtf8) {
          // This blob is sealed by the env's own secret provider, so opening it can succeed. The
          // row is about plaintext that is not UTF-8, which also yields kCredentialInvalid.
          env.add_sealed_credential(
              org, p.id,
              env.secrets()
                  .seal(SecretPurpose::ByokCredentials, SecretBytes::copy_of("sk-\xC3\x28"))
                  .value());
        } else {
          // Every other seed gets a plain credential. Only OnlyDisabledCredential gets one marked
          // Disabled, which leaves the provider with no active credential.
          env.add_credential(org, p.id, "sk-any",
                             c.seed == Seed::OnlyDisabledCredential ? CredentialStatus::Disabled
                                                                    : CredentialStatus::Active);
        }
        // The status changes after the model and credential exist, so only the provider status
        // separates this from a working route. It yields kProviderInactive.
        if (c.seed == Seed::DisabledProvider) {
          env.set_provider_status(org, p.id, ProviderStatus::Disabled);
        }
        if (c.seed == Seed::DeletedProvider) {
          // Marks the provider deleted by setting deleted_at in SQL, so the row itself remains.
          // This yields kProviderUnavailable, distinct from the disabled provider's
          // kProviderInactive.
          env.execute("UPDATE kestro.providers SET deleted_at = now() WHERE id = '" + p.id.str() +
                      "'");
        }
        break;
      }
    }
    // The count is compared as a change rather than checked for emptiness, because the mock is
    // shared by all rows.
    const std::size_t calls_before = env.mock().requests().size();
    const auto result = embed(env, org.org);
    // An ASSERT failure here returns from the whole test, so the rows after it do not run.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(env.mock().requests().size(), calls_before);
  }
}

// A provider, credential and model "emb" in a fresh organization of the env.
SeededOrg seed_one_route(EmbeddingsEnv& env, std::string_view key = "sk-one") {
  // Seeds one complete route: a provider at the env mock, one active credential with the given
  // key, and a model "emb" with default options.
  const SeededOrg org = env.seed_org();
  const SeededProvider p = env.add_provider(org, env.mock().base_url());
  env.add_credential(org, p.id, key);
  env.add_model(org, p.id, ModelOptions{.external_name = "emb"});
  return org;
}

// Each row uses its own freshly migrated database, because the renamed table stays broken. Seeding
// runs first, so only the later lookup hits the missing table. The result is a retryable
// Unavailable with that lookup's message, and the mock sees no request.
TEST(OrganizationEmbeddingProvider, StoreFailuresAreRetryableFailures) {
  struct Case {
    std::string name;
    // The rename names the table only inside kestro, and each row's database is separate, so
    // reusing "moved_away" never collides.
    std::string broken_table;  // renamed away after seeding
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"ModelLookup", "models", t::kModelLookupFailed},
      {"ProviderLookup", "providers", t::kProviderLookupFailed},
      {"CredentialLookup", "provider_credentials", t::kCredentialLookupFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmbeddingsEnv env(
        EmbeddingsEnvOptions{.database_url = testing_support::create_migrated_database()});
    const SeededOrg org = seed_one_route(env);
    env.execute("ALTER TABLE kestro." + c.broken_table + " RENAME TO moved_away");
    const auto result = embed(env, org.org);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), error_of(c.expected, true, EmbeddingErrorKind::Unavailable));
    EXPECT_TRUE(env.mock().requests().empty());
  }
}

// A factory for providers that cannot embed.
class ChatOnlyFactory final : public ProviderClientFactory {
 public:
  // Returns nullptr for both client kinds whatever the endpoint, standing in for a provider with
  // no usable client.
  std::shared_ptr<ChatCompletionProvider> chat_client(ProviderEndpoint) const override {
    return nullptr;
  }
  std::shared_ptr<EmbeddingProvider> embeddings_client(ProviderEndpoint) const override {
    return nullptr;
  }
};

// Only the client factory is swapped in otherwise real deps. Model, provider and credential all
// resolve, so the failure comes from the null embeddings client: a non-retryable Rejected with
// kNotSupported.
TEST(OrganizationEmbeddingProvider, ProviderWithoutEmbeddingsClientIsRejected) {
  EmbeddingsEnv env;
  const SeededOrg org = seed_one_route(env);
  EmbeddingProviderDeps deps = env.provider_deps();
  deps.clients = std::make_shared<ChatOnlyFactory>();
  OrganizationEmbeddingProviderResolver resolver(std::move(deps));
  EmbeddingRequest request{"emb", {"hola"}};
  const auto result = env.run(resolver.for_organization(org.org)->embed(std::move(request)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), error_of(t::kNotSupported, false, EmbeddingErrorKind::Rejected));
}

// The local Basic model is listed first but offers only "chat", so the second, cloud model is
// used. Both providers point at the same mock, so only the key on the wire tells which route was
// taken.
TEST(OrganizationEmbeddingProvider, UsesTheSecondListedModelWhenTheFirstCannotEmbed) {
  EmbeddingsEnv env;
  const SeededOrg org = env.seed_org();
  const SeededProvider local = env.add_provider(org, env.mock().base_url());
  env.add_credential(org, local.id, "sk-local");
  env.add_model(org, local.id, ModelOptions{"emb", {"chat"}, ModelTier::Basic, ModelLocality::Local});
  const SeededProvider cloud = env.add_provider(org, env.mock().base_url());
  env.add_credential(org, cloud.id, "sk-cloud");
  env.add_model(org, cloud.id, ModelOptions{.external_name = "emb"});

  const auto result = embed(env, org.org);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The result carries the model name the mock reports, while the request body still carries the
  // requested "emb".
  EXPECT_EQ(result->model, "mock-embedding");
  EXPECT_EQ(result->vectors, (std::vector<std::vector<float>>{{0.5f, -0.25f, 0.f, 1.f}}));
  EXPECT_TRUE(last_call_used_key(env, "sk-cloud"));
  EXPECT_NE(env.mock().requests().back().body.find(R"("model":"emb")"), std::string::npos);
}

// Two separate organizations in one env. A newer disabled credential is passed over for an older
// active one, and between two active credentials the one added later wins.
TEST(OrganizationEmbeddingProvider, TakesTheNewestActiveCredential) {
  EmbeddingsEnv env;
  {
    SCOPED_TRACE("OlderActiveNewerDisabled");
    const SeededOrg org = env.seed_org();
    const SeededProvider p = env.add_provider(org, env.mock().base_url());
    env.add_credential(org, p.id, "sk-older-active");
    env.add_credential(org, p.id, "sk-newer-disabled", CredentialStatus::Disabled);
    env.add_model(org, p.id, ModelOptions{.external_name = "emb"});
    ASSERT_TRUE(embed(env, org.org).has_value());
    EXPECT_TRUE(last_call_used_key(env, "sk-older-active"));
  }
  {
    SCOPED_TRACE("TwoActive");
    const SeededOrg org = env.seed_org();
    const SeededProvider p = env.add_provider(org, env.mock().base_url());
    env.add_credential(org, p.id, "sk-older");
    env.add_credential(org, p.id, "sk-newer");
    env.add_model(org, p.id, ModelOptions{.external_name = "emb"});
    ASSERT_TRUE(embed(env, org.org).has_value());
    EXPECT_TRUE(last_call_used_key(env, "sk-newer"));
  }
}

// A 400 answer queued on the mock comes back as a non-retryable Rejected, not turned into one of
// the resolver's own errors. Only kind and retryable are checked, not the message.
TEST(OrganizationEmbeddingProvider, ProviderFailureComesBackUnchanged) {
  EmbeddingsEnv env;
  const SeededOrg org = seed_one_route(env);
  env.mock().push(MockAnswer::json(400, R"({"error":{"message":"bad"}})"));
  const auto result = embed(env, org.org);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, EmbeddingErrorKind::Rejected);
  EXPECT_FALSE(result.error().retryable);
}

// Both embeds go through one provider object from a single for_organization call. The second call
// still sees the disabled credential, so the route is resolved on every embed, not when the
// provider is made.
TEST(OrganizationEmbeddingProvider, DisablingTheCredentialActsOnTheNextCall) {
  EmbeddingsEnv env;
  const SeededOrg org = env.seed_org();
  const SeededProvider p = env.add_provider(org, env.mock().base_url());
  const domain::CredentialId credential = env.add_credential(org, p.id, "sk-soon-disabled");
  env.add_model(org, p.id, ModelOptions{.external_name = "emb"});
  OrganizationEmbeddingProviderResolver resolver(env.provider_deps());
  const std::shared_ptr<EmbeddingProvider> provider = resolver.for_organization(org.org);

  EXPECT_TRUE(env.run(provider->embed(EmbeddingRequest{"emb", {"uno"}})).has_value());
  env.set_credential_status(org, credential, CredentialStatus::Disabled);
  const auto second = env.run(provider->embed(EmbeddingRequest{"emb", {"dos"}}));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), error_of(t::kCredentialUnavailable, true, EmbeddingErrorKind::Unavailable));
  // Only the first call reached the mock; the second failed before sending.
  EXPECT_EQ(env.mock().requests().size(), 1u);
}

// The second organization points at a second mock started here. Sixteen embeds, eight per
// organization, are interleaved on the env's io_context, and each mock must receive exactly its
// own organization's requests, key and input.
TEST(OrganizationEmbeddingProvider, TwoOrganizationsAtOnceEachReachTheirOwnProviderAndKey) {
  EmbeddingsEnv env;
  auto other_mock = MockProvider::start();
  ASSERT_TRUE(other_mock) << other_mock.error();
  const SeededOrg first = seed_one_route(env, "sk-first-org");
  const SeededOrg second = env.seed_org();
  const SeededProvider p = env.add_provider(second, (*other_mock)->base_url());
  env.add_credential(second, p.id, "sk-second-org");
  env.add_model(second, p.id, ModelOptions{.external_name = "emb"});

  OrganizationEmbeddingProviderResolver resolver(env.provider_deps());
  auto a = resolver.for_organization(first.org);
  auto b = resolver.for_organization(second.org);
  constexpr int kRounds = 8;
  std::vector<std::future<EmbeddingProvider::EmbedResult>> calls;
  for (int i = 0; i < kRounds; ++i) {
    // co_spawn with use_future hands back a std::future for each embed. get() below waits for each
    // result in turn.
    calls.push_back(boost::asio::co_spawn(env.io_context(), a->embed(EmbeddingRequest{"emb", {"a"}}),
                                          boost::asio::use_future));
    calls.push_back(boost::asio::co_spawn(env.io_context(), b->embed(EmbeddingRequest{"emb", {"b"}}),
                                          boost::asio::use_future));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get().has_value());

  const auto first_seen = env.mock().requests();
  const auto second_seen = (*other_mock)->requests();
  // Exact counts on both mocks mean no request from one organization reached the other's provider.
  ASSERT_EQ(first_seen.size(), std::size_t{kRounds});
  ASSERT_EQ(second_seen.size(), std::size_t{kRounds});
  for (const auto& r : first_seen) {
    EXPECT_NE(r.raw.find("Bearer sk-first-org\r\n"), std::string::npos);
    // The body holds the JSON input array with "a", the text this organization sent.
    EXPECT_NE(r.body.find(R"(["a"])"), std::string::npos);
  }
  for (const auto& r : second_seen) {
    EXPECT_NE(r.raw.find("Bearer sk-second-org\r\n"), std::string::npos);
    EXPECT_NE(r.body.find(R"(["b"])"), std::string::npos);
  }
  (*other_mock)->stop();
}

}  // namespace
}  // namespace organization_embedding_provider_pgtest
}  // namespace kestro::app
