// POST /v1/embeddings without the HTTP frame and the API-key layer: the route choice over
// PostgreSQL, opening the credential, building the client and writing the answer, against the
// mock provider on loopback, beside the bare provider call it wraps; and writing a large answer.
// Needs KESTRO_BENCH_DATABASE_URL (or KESTRO_TEST_DATABASE_URL).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/dto/gateway_responses.hpp"
#include "api/json/body.hpp"
#include "application/ports/model_repo.hpp"
#include "application/ports/provider_credential_repo.hpp"
#include "application/ports/provider_repo.hpp"
#include "application/usecases/embeddings/embeddings_route.hpp"
#include "bench_database.hpp"
#include "io_runner.hpp"
#include "http_client/http_client.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/pg_model_repo.hpp"
#include "infra/repos/pg_provider_credential_repo.hpp"
#include "infra/repos/pg_provider_repo.hpp"
#include "infra/secrets/aes_gcm.hpp"
#include "infra/secrets/local_kek_secret_provider.hpp"
#include "providers/openai_compatible/client.hpp"
#include "support/mock_provider/mock_provider.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestro;
using Clock = std::chrono::steady_clock;

// Made once on first use, so the seeded organization row and every lookup in the benchmarks share
// one identifier.
const domain::OrgId& org() {
  static const domain::OrgId id = domain::OrgId::new_id();
  return id;
}

struct Rig {
  // The callback gets a PGconn and inserts the organization row that every provider, credential
  // and model seeded below refers to.
  bench::BenchDatabase db{[](PGconn* c) {
    bench::exec(c, "INSERT INTO kestro.organizations (id, slug, name) VALUES ('" + org().str() +
                       "', 'bench', 'Bench')");
  }};
  bench::IoRunner io;
  std::unique_ptr<testing_support::MockProvider> mock;
  // An optional so it can be built in the constructor body, once the database URL and the runner's
  // executor are at hand.
  std::optional<infra::pg::Pool> pool;
  app::EmbeddingProviderDeps deps;
  std::shared_ptr<app::EmbeddingProvider> bare;

  template <typename T>
  T run(asio::awaitable<T> op) {
    return io.run(std::move(op));
  }

  Rig() {
    testing_support::MockProvider::Options mock_options;
    mock_options.threads = 2;
    mock = std::move(*testing_support::MockProvider::start(mock_options));
    infra::pg::PoolOptions options;
    options.url = db.url();
    options.max_connections = 10;
    // The pool runs on the runner's context, the same one that run() uses for every repository
    // call below.
    pool.emplace(io.context().get_executor(), std::move(options));
    // A 32-byte key, random on each run; the credentials sealed below are sealed with it, and the
    // result of fill_random is ignored.
    app::SecretBytes kek(32);
    (void)infra::fill_random(kek.bytes());
    auto http = *http_client::HttpClient::create();
    auto secrets = std::make_shared<infra::LocalKekSecretProvider>(1, std::move(kek));
    deps = {std::make_shared<infra::PgModelRepo>(*pool),
            std::make_shared<infra::PgProviderRepo>(*pool),
            std::make_shared<infra::PgProviderCredentialRepo>(*pool), secrets,
            std::make_shared<providers::openai::OpenAiCompatibleClientFactory>(http)};

    // Ten providers with a model each, as a small organization would have.
    for (int i = 0; i < 10; ++i) {
      app::NewProvider p{.organization_id = org(),
                         .name = "bench-" + std::to_string(i),
                         .base_url = mock->base_url()};
      // Inserts run one at a time on the runner and wait for their result; the new provider's id
      // links its credential and model.
      auto provider = run(deps.providers->insert(std::move(p))).value();
      // Every provider gets the same plaintext, sealed under the ByokCredentials purpose.
      auto sealed =
          secrets->seal(app::SecretPurpose::ByokCredentials, app::SecretBytes::copy_of("sk-b"));
      app::NewProviderCredential c{.organization_id = org(),
                                   .provider_id = provider.id,
                                   .label = "key",
                                   .secret_envelope = std::move(*sealed)};
      (void)run(deps.credentials->insert(std::move(c))).value();
      app::NewModel m{.organization_id = org(),
                      .provider_id = provider.id,
                      .external_name = "embed-" + std::to_string(i),
                      .capabilities = {"embeddings"},
                      .tier = i == 0 ? domain::ModelTier::Balanced : domain::ModelTier::Fast};
      (void)run(deps.models->insert(std::move(m))).value();
    }
    // A client built once with the same endpoint and plaintext that the route uses, for the
    // bare-call comparison.
    bare = deps.clients->embeddings_client(
        app::ProviderEndpoint{"bench", mock->base_url(), app::SecretBytes::copy_of("sk-b")});
  }
  // Closes the pool before stopping the runner; stop releases the work guard and joins the threads
  // once their work is done.
  ~Rig() {
    pool->close();
    io.stop();
  }
};

// One rig for the whole process, built on first use by whichever of these benchmarks runs first.
Rig& rig() {
  static Rig r;
  return r;
}

// The route's work for one text: choose, open, build the client, call, write the answer.
asio::awaitable<bool> serve_once(const app::EmbeddingProviderDeps& deps) {
  // Routes in Auto mode; no route, or a failed embed call below, makes the coroutine return false,
  // which the caller counts instead of stopping.
  auto route = co_await app::select_embeddings_route(deps, org(), domain::RoutingMode::Auto,
                                                     std::nullopt);
  if (!route) co_return false;
  app::EmbeddingRequest call{route->model, {"hola"}};
  auto embedded = co_await route->client->embed(std::move(call));
  if (!embedded) co_return false;
  api::EmbeddingResponseDto out;
  // One entry per returned vector, moved into the DTO with the index that embedding_index gives;
  // the single input here gives one entry.
  for (std::size_t i = 0; i < embedded->vectors.size(); ++i) {
    out.data.push_back({{}, api::embedding_index(i), std::move(embedded->vectors[i])});
  }
  out.model = std::move(embedded->model);
  out.provider = route->provider_name;
  // Only whether serializing succeeded is returned; the text is still built, so writing it is part
  // of the figure.
  auto body = api::json::to_json(out);
  co_return body.has_value();
}

// The provider call alone, naming the first seeded model directly, with no route choice and no
// answer writing.
asio::awaitable<bool> bare_once(app::EmbeddingProvider& client) {
  app::EmbeddingRequest call{"embed-0", {"hola"}};
  auto embedded = co_await client.embed(std::move(call));
  co_return embedded.has_value();
}

// Sorts the samples in place; p50 is the middle sample and p99 the one at 99% of the count,
// clamped to the last. For 200 samples that is index 100 and index min(199, 198) = 198; for one
// sample both are index 0.
void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  // No samples means no percentile counters are set.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_EmbeddingsRoute(benchmark::State& state) {
  Rig& r = rig();
  std::vector<double> micros;
  int failures = 0;
  for (auto _ : state) {
    // Wall time of one whole request, including the wait for the runner's threads, kept in
    // microseconds.
    const auto start = Clock::now();
    // run() blocks this thread until the coroutine has finished on the runner's context.
    if (!r.run(serve_once(r.deps))) ++failures;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, micros);
  state.counters["failures"] = failures;
}
// Real time, since the work happens on the runner's threads while this thread only waits.
BENCHMARK(BM_EmbeddingsRoute)->UseRealTime();

void BM_BareProviderCall(benchmark::State& state) {
  Rig& r = rig();
  std::vector<double> micros;
  int failures = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!r.run(bare_once(*r.bare))) ++failures;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, micros);
  state.counters["failures"] = failures;
}
// Measured the same way as the route benchmark, so the two figures compare directly.
BENCHMARK(BM_BareProviderCall)->UseRealTime();

// 16 vectors of 1,536 components into the answer's JSON text.
void BM_WriteEmbeddingsAnswer(benchmark::State& state) {
  // Fixed seed, so every run writes the same numbers and the same byte count.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  api::EmbeddingResponseDto out;
  for (std::uint32_t i = 0; i < 16; ++i) {
    std::vector<float> v(1536);
    for (auto& x : v) x = dist(rng);
    out.data.push_back({{}, i, std::move(v)});
  }
  out.model = "embed-large";
  out.provider = "bench";
  // Usage is filled in so its member is written as well.
  out.usage = api::EmbeddingUsageDto{1200, 1200, false};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = api::json::json_response(200, out);
    // The size of the last body written; every iteration writes the same text.
    bytes = body.body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteEmbeddingsAnswer);

}  // namespace
