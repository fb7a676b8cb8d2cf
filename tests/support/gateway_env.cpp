/*
 * Seeds one organization through the real Postgres repositories so a running gateway can be
 * exercised end to end. seed_gateway_org starts a private io_context on its own thread, spawns the
 * seed coroutine onto it and blocks on the future. seed inserts organization, owner, key,
 * provider, credential, model and cap in that order, each through must, so the first failed step
 * throws. That exception reaches the caller from the future's get.
 */
#include "support/gateway_env.hpp"

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "infra/password/argon2_password_hasher.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/pg_api_key_repo.hpp"
#include "infra/repos/pg_financial_cap_repo.hpp"
#include "infra/repos/pg_model_repo.hpp"
#include "infra/repos/pg_org_repo.hpp"
#include "infra/repos/pg_provider_credential_repo.hpp"
#include "infra/repos/pg_provider_repo.hpp"
#include "infra/repos/pg_user_repo.hpp"
#include "infra/secrets/local_kek_secret_provider.hpp"

namespace kestro::testing_support {
namespace {

namespace asio = boost::asio;

// Stored as the model's metadata_json.
constexpr auto kPricing =
    R"({"pricing":{"input_usd_per_1m_tokens":3,"output_usd_per_million_tokens":15}})";

template <typename T>
T must(T result, const char* what) {
  // Only the label says which step failed; the repository's error detail is not kept.
  if (!result) throw std::runtime_error(std::string("seed_gateway_org: ") + what);
  return result;
}

asio::awaitable<GatewayOrg> seed(infra::pg::Pool& pool, std::string provider_url,
                                 std::uint64_t cap_limit) {
  infra::PgOrgRepo orgs(pool);
  infra::PgUserRepo users(pool);
  infra::PgApiKeyRepo keys(pool);
  infra::PgProviderRepo providers(pool);
  infra::PgProviderCredentialRepo credentials(pool);
  infra::PgModelRepo models(pool);
  infra::PgFinancialCapRepo caps(pool);

  // A fresh id's text from its fifth character on; it makes the slug, owner e-mail and key prefix
  // differ between seeds in the same database.
  const std::string suffix = std::string(domain::OrgId::new_id().view().substr(4));
  const app::NewOrganization new_org{"org-" + suffix, "Org"};
  auto org = must(co_await orgs.insert(new_org), "organization");
  const app::NewUser new_user{org->id, "owner-" + suffix + "@example.com", "Owner", "x"};
  auto user = must(co_await users.insert(new_user), "user");
  // Cheap parameters: the tests are about the road, not the hash.
  const infra::Argon2PasswordHasher hasher(infra::Argon2Params{8, 1, 1});
  // The token the test sends is this prefix, a dot and the plain secret; only the hash is stored.
  const std::string prefix = "ak_" + suffix.substr(0, 12);
  const std::string secret = "s3cret" + suffix;
  domain::ApiKey key{
      .id = domain::ApiKeyId::new_id(), .organization_id = org->id, .owner_user_id = user->id};
  key.label = "test";
  key.prefix = prefix;
  key.secret_hash = *must(hasher.hash(secret), "key hash");
  key.scopes = {"chat:write"};
  key.rate_limit_rpm = 1'000'000;
  key.allowed_modes = {domain::RoutingMode::Local, domain::RoutingMode::Cloud,
                       domain::RoutingMode::Auto};
  must(co_await keys.insert(key), "api key");

  const app::NewProvider new_provider{org->id, "mock", provider_url};
  auto provider = must(co_await providers.insert(new_provider), "provider");
  // Key version 1 with 32 bytes of 7, the bytes kGatewayMasterKey carries, so a server started
  // with that master key can open the sealed credential.
  const infra::LocalKekSecretProvider secrets(
      1, app::SecretBytes::copy_of(std::vector<std::uint8_t>(32, 7)));
  auto sealed = must(secrets.seal(app::SecretPurpose::ByokCredentials,
                                  app::SecretBytes::copy_of(std::string_view("sk-mock"))),
                     "credential seal");
  app::NewProviderCredential credential{.organization_id = org->id, .provider_id = provider->id};
  credential.label = "main";
  credential.secret_envelope = std::move(*sealed);
  must(co_await credentials.insert(std::move(credential)), "credential");
  app::NewModel model{.organization_id = org->id, .provider_id = provider->id};
  model.external_name = "gpt-mock";
  model.display_name = "Mock";
  model.max_output_tokens = 100;
  model.tier = domain::ModelTier::Balanced;
  model.locality = domain::ModelLocality::Cloud;
  model.metadata_json = kPricing;
  must(co_await models.insert(std::move(model)), "model");
  const app::NewFinancialCap cap{.organization_id = org->id,
                                 .usd_limit = domain::UsdAmount::from_micros(cap_limit),
                                 .period = domain::BudgetPeriod::Month,
                                 .created_by = user->id};
  must(co_await caps.insert(cap), "cap");
  co_return GatewayOrg{org->id, key.id, prefix + "." + secret};
}

}  // namespace

GatewayOrg seed_gateway_org(const std::string& database_url, const std::string& provider_base_url,
                            std::uint64_t cap_limit_micros) {
  asio::io_context ioc;
  // Keeps run() from returning while the context has no pending work, such as before the coroutine
  // is spawned.
  auto guard = asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  std::future<GatewayOrg> seeded;
  {
    infra::pg::PoolOptions options;
    options.url = database_url;
    infra::pg::Pool pool(ioc.get_executor(), std::move(options));
    seeded = asio::co_spawn(ioc, seed(pool, provider_base_url, cap_limit_micros),
                            asio::use_future);
    // Waiting inside the block means the pool is destroyed while the io thread still runs the
    // context.
    seeded.wait();
  }
  // Releasing the guard lets run() return once the context runs out of work, so join can end.
  guard.reset();
  io.join();
  // Rethrows anything seed threw, such as must's runtime_error.
  return seeded.get();
}

}  // namespace kestro::testing_support
