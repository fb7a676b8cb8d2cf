// Provisions the organization that bench/gateway_bench.sh drives, through the repositories and
// the server's own configuration (the same environment as the server): an owner, a provider at
// the mock (its base URL ends in the organization's id, so the mock's answers counted by request
// target tell the organizations apart), its sealed credential, one priced cloud model, a cap and
// a budget far above what a run spends (or the given cap), and API keys (chat and conversations)
// with a rate limit that never binds. Prints "<prefix>.<secret>", one key a line.
//
// Usage: gateway_bench_seed <mock base url> [keys, default 1] [cap in USD]

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "application/ports/budget_repo.hpp"
#include "infra/password/argon2_password_hasher.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/pg_api_key_repo.hpp"
#include "infra/repos/pg_budget_repo.hpp"
#include "infra/repos/pg_financial_cap_repo.hpp"
#include "infra/repos/pg_model_repo.hpp"
#include "infra/repos/pg_org_repo.hpp"
#include "infra/repos/pg_provider_credential_repo.hpp"
#include "infra/repos/pg_provider_repo.hpp"
#include "infra/repos/pg_user_repo.hpp"
#include "server/config.hpp"
#include "server/secret_provider_setup.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestro;

constexpr auto kPricing =
    R"({"pricing":{"input_usd_per_1m_tokens":3,"output_usd_per_million_tokens":15}})";

// Stops with a sentence when a step fails.
template <typename T>
T must(T result, const char* what) {
  if (!result) {
    std::cerr << "gateway_bench_seed: " << what << " failed\n";
    std::exit(1);
  }
  return result;
}

asio::awaitable<std::string> seed(infra::pg::Pool& pool, const app::SecretProvider& secrets,
                                  std::string mock_url, int key_count, std::int64_t cap_micros) {
  infra::PgOrgRepo orgs(pool);
  infra::PgUserRepo users(pool);
  infra::PgApiKeyRepo keys(pool);
  infra::PgProviderRepo providers(pool);
  infra::PgProviderCredentialRepo credentials(pool);
  infra::PgModelRepo models(pool);
  infra::PgFinancialCapRepo caps(pool);
  infra::PgBudgetRepo budgets(pool);

  const std::string suffix = std::string(domain::OrgId::new_id().view().substr(4));
  const app::NewOrganization new_org{"bench-" + suffix, "Bench"};
  auto org = must(co_await orgs.insert(new_org), "organization");
  const app::NewUser new_user{org->id, "bench-" + suffix + "@example.com", "Bench", "x"};
  auto user = must(co_await users.insert(new_user), "user");

  // The server's own API-key hasher parameters: the first request of each key pays one verify.
  const infra::Argon2PasswordHasher hasher(infra::kBackupCodeArgon2Params);
  std::string tokens;
  for (int k = 0; k < key_count; ++k) {
    const std::string key_suffix = std::string(domain::ApiKeyId::new_id().view().substr(4));
    const std::string prefix = "ak_" + key_suffix.substr(0, 12);
    const std::string secret = "bench" + key_suffix + suffix;
    domain::ApiKey key{
        .id = domain::ApiKeyId::new_id(), .organization_id = org->id, .owner_user_id = user->id};
    key.label = "bench";
    key.prefix = prefix;
    key.secret_hash = *must(hasher.hash(secret), "key hash");
    key.scopes = {"chat:write", "conversations:read", "conversations:write"};
    key.rate_limit_rpm = 1'000'000'000;
    key.allowed_modes = {domain::RoutingMode::Local, domain::RoutingMode::Cloud,
                         domain::RoutingMode::Auto};
    must(co_await keys.insert(key), "api key");
    tokens += prefix + "." + secret + "\n";
  }

  const app::NewProvider new_provider{org->id, "mock", mock_url + "/" + org->id.str()};
  auto provider = must(co_await providers.insert(new_provider), "provider");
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
                                 .usd_limit = domain::UsdAmount::from_micros(cap_micros),
                                 .period = domain::BudgetPeriod::Month,
                                 .created_by = user->id};
  must(co_await caps.insert(cap), "cap");
  const app::NewBudget budget{.organization_id = org->id,
                              .name = "bench",
                              .usd_limit = domain::UsdAmount::from_micros(90'000'000'000'000),
                              .period = domain::BudgetPeriod::Month,
                              .enforcement = domain::BudgetEnforcement::Block,
                              .created_by = user->id};
  must(co_await budgets.insert(budget), "budget");
  co_return tokens;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::cerr << "usage: gateway_bench_seed <mock base url> [keys] [cap in USD]\n";
    return 2;
  }
  const int key_count = argc > 2 ? std::atoi(argv[2]) : 1;
  const std::int64_t cap_micros =
      argc > 3 ? static_cast<std::int64_t>(std::atof(argv[3]) * 1e6) : 90'000'000'000'000;
  if (key_count < 1 || cap_micros <= 0) {
    std::cerr << "gateway_bench_seed: keys and cap must be positive\n";
    return 2;
  }
  auto config = server::load_server_config();
  if (!config) {
    std::cerr << "gateway_bench_seed: configuration: " << config.error() << "\n";
    return 1;
  }
  auto secrets = server::build_secret_provider(*config);
  if (!secrets) {
    std::cerr << "gateway_bench_seed: no secret provider\n";
    return 1;
  }
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  std::string token;
  {
    infra::pg::PoolOptions options;
    options.url = config->database_url;
    infra::pg::Pool pool(ioc.get_executor(), std::move(options));
    token = asio::co_spawn(ioc, seed(pool, **secrets, argv[1], key_count, cap_micros),
                           asio::use_future).get();
  }
  guard.reset();
  io.join();
  std::cout << token;
  return 0;
}
