#pragma once

// A gateway on a real socket over the PostgreSQL and Redis of scripts/test, with a mock
// provider on loopback, for the embeddings route and the organization embedding provider:
// the API-key layer with its stores, the provider, credential and model repositories, a secret
// provider with a random key (version 1) and the real provider client. Seeding helpers make an
// organization, its API key and catalog rows, each with fresh ids.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/app_state.hpp"
#include "application/ports/secret_bytes.hpp"
#include "application/usecases/rag/organization_embedding_provider.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "infra/pg/pool.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"
#include "support/mock_provider/mock_provider.hpp"

namespace kestro::http_client {
class HttpClient;
}

namespace kestro::testing_support {

struct EmbeddingsEnvOptions {
  std::chrono::milliseconds embeddings_timeout{5'000};
  // Everything on this database instead of the shared migrated one.
  std::optional<std::string> database_url{};
  // The catalog repositories (models, providers, credentials) on this database instead; a dead
  // address makes every catalog read fail while the API-key layer still works.
  std::optional<std::string> catalog_database_url{};
  // How long a catalog read waits for a connection (a dead catalog database is waited out).
  std::chrono::milliseconds catalog_acquire_timeout{5'000};
};

struct SeededOrg {
  domain::OrgId org;
  domain::UserId owner;
};

struct SeededProvider {
  domain::ProviderId id;
  std::string name;
};

struct KeyOptions {
  std::vector<std::string> scopes{"embeddings:write"};
  std::vector<domain::RoutingMode> allowed_modes{domain::RoutingMode::Local,
                                                 domain::RoutingMode::Cloud,
                                                 domain::RoutingMode::Auto};
};

struct ModelOptions {
  std::string external_name;
  std::vector<std::string> capabilities{"embeddings"};
  domain::ModelTier tier = domain::ModelTier::Balanced;
  domain::ModelLocality locality = domain::ModelLocality::Cloud;
  domain::ModelStatus status = domain::ModelStatus::Active;
};

class EmbeddingsEnv {
 public:
  explicit EmbeddingsEnv(EmbeddingsEnvOptions options = {});
  ~EmbeddingsEnv();

  std::uint16_t port() const { return server_->port(); }
  boost::asio::io_context& io_context() { return server_->io_context(); }
  infra::pg::Pool& pool() { return *pool_; }
  MockProvider& mock() { return *mock_; }
  const app::SecretProvider& secrets() const;
  const api::AppState& state() const { return *state_; }
  // The five handles an organization's embedding provider takes, from the state.
  app::EmbeddingProviderDeps provider_deps() const;

  // Runs `op` on the server's executor and waits for it.
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    auto future = boost::asio::co_spawn(server_->io_context(), into_optional(std::move(op)),
                                        boost::asio::use_future);
    return std::move(*future.get());
  }

  SeededOrg seed_org();
  // The bearer token of a new key of the organization.
  std::string seed_key(const SeededOrg& org, KeyOptions options = {});
  SeededProvider add_provider(const SeededOrg& org, std::string base_url,
                                  domain::ProviderStatus status = domain::ProviderStatus::Active);
  // Seals `secret` with the env's secret provider; `sealed` stores bytes as given instead.
  domain::CredentialId add_credential(const SeededOrg& org, const domain::ProviderId& provider,
                                      std::string_view secret,
                                      domain::CredentialStatus status =
                                          domain::CredentialStatus::Active);
  domain::CredentialId add_sealed_credential(const SeededOrg& org,
                                             const domain::ProviderId& provider,
                                             std::vector<std::uint8_t> sealed);
  void set_credential_status(const SeededOrg& org, const domain::CredentialId& id,
                             domain::CredentialStatus status);
  void set_provider_status(const SeededOrg& org, const domain::ProviderId& id,
                           domain::ProviderStatus status);
  domain::ModelId add_model(const SeededOrg& org, const domain::ProviderId& provider,
                            ModelOptions options);

  // POST /v1/embeddings with `body` (JSON content type) and the token.
  TestResponse post(std::string_view token, std::string body,
                    std::optional<std::string> request_id = std::nullopt);

  // Runs one statement on the env's database; throws when it fails.
  void execute(std::string sql);
  // "<event_kind> <reason> <route>" of each security event of the organization.
  std::vector<std::string> security_events_of(const SeededOrg& org);
  // Rows of the request log, usage records, audit log and security events of the organization.
  std::int64_t rows_of(const SeededOrg& org);

 private:
  template <typename T>
  static boost::asio::awaitable<std::optional<T>> into_optional(boost::asio::awaitable<T> op) {
    co_return co_await std::move(op);
  }

  std::shared_ptr<api::AppState> state_;
  std::unique_ptr<TestServer> server_;
  std::optional<infra::pg::Pool> pool_;
  std::optional<infra::pg::Pool> catalog_pool_;
  std::shared_ptr<http_client::HttpClient> http_;
  std::unique_ptr<MockProvider> mock_;
};

}  // namespace kestro::testing_support
