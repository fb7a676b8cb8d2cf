// For reference only: the vector store against the in-process stand-in, which scores in memory
// and is no model of the real server's speed. Upserting 1,250 points of 1,536 dimensions (five
// waited batches of at most 256) and one exact search of the top 8 among them.

#include <benchmark/benchmark.h>

#include <exception>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "infra/vector/qdrant_client.hpp"
#include "infra/vector/qdrant_vector_store.hpp"
#include "support/run_blocking.hpp"
#include "support/vector_standin/vector_standin.hpp"

namespace {

using kestro::testing_support::run_blocking;
using kestro::testing_support::VectorStandin;
namespace app = kestro::app;
namespace infra = kestro::infra;

// Matches the collection created in start(), so every stored point and query vector has this
// length.
constexpr std::size_t kDimensions = 1536;

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDimensions);
  for (auto& x : v) x = normal(rng);
  return v;
}

std::vector<app::VectorPoint> points(std::size_t count) {
  // A fixed seed makes every call produce the same batch, vectors included.
  std::mt19937 rng(7);
  std::vector<app::VectorPoint> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({.key = std::to_string(i),
                   .organization_id = "org_bench",
                   .knowledge_space_id = "ks_bench",
                   .document_id = "doc_bench",
                   .chunk_id = "chk_" + std::to_string(i),
                   .content = std::string(1000, 'x'),
                   .vector = random_vector(rng),
                   .document_status = "ready",
                   .title = "Bench",
                   .document_deleted = false});
  }
  return out;
}

struct Fixture {
  std::unique_ptr<VectorStandin> standin;
  std::unique_ptr<infra::QdrantVectorStore> store;
};

std::unique_ptr<Fixture> start() {
  auto standin = VectorStandin::start();
  if (!standin) return nullptr;
  auto client = infra::QdrantClient::create((*standin)->url());
  if (!client) return nullptr;
  auto f = std::make_unique<Fixture>();
  f->standin = std::move(*standin);
  f->store = std::make_unique<infra::QdrantVectorStore>(*client);
  if (!run_blocking(f->store->ensure_collection({"bench", kDimensions}))) return nullptr;
  return f;
}

void BM_UpsertPoints(benchmark::State& state) {
  auto f = start();
  if (!f) {
    state.SkipWithError("stand-in did not start");
    return;
  }
  // Built once, outside the timed loop, so each iteration times only the upsert of all 1,250
  // points.
  const auto batch = points(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto done = run_blocking(f->store->upsert("bench", batch));
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
  }
}
// Wall-clock time, since the calling thread mostly waits inside run_blocking.
BENCHMARK(BM_UpsertPoints)->Arg(1250)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SearchTop8(benchmark::State& state) {
  auto f = start();
  // A failed seeding upsert is reported with the same message as a failed start.
  if (!f || !run_blocking(f->store->upsert("bench", points(1250)))) {
    state.SkipWithError("stand-in did not start");
    return;
  }
  std::mt19937 rng(11);
  // Seed 11 gives a query unlike any stored vector; all points share org_bench and ks_bench, so
  // the top 8 is drawn from all 1,250.
  const app::VectorSearchRequest request{"bench", "org_bench", "ks_bench", random_vector(rng), 8};
  for (auto _ : state) {
    auto hits = run_blocking(f->store->search(request));
    // With 1,250 points stored, any answer other than exactly 8 hits counts as a failed search.
    if (!hits || hits->size() != 8) {
      state.SkipWithError("search failed");
      break;
    }
  }
}
BENCHMARK(BM_SearchTop8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
