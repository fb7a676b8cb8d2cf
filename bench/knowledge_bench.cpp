// Knowledge spaces end to end below the HTTP frame: storing a 1 MiB markdown document and
// reindexing it (chunks, 1,536-dimension embeddings from the mock provider on loopback, points in
// the vector stand-in), with the time spent in each stage and the peak memory; and one retrieval
// as the chat makes it (one query embedding, one search, the context within 8000 bytes), alone
// and 16 at once. The repositories are the in-memory fakes of the tests, so PostgreSQL is not in
// these figures (its chunk insert is measured in document_chunk_bench).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "application/ports/embedding_provider_resolver.hpp"
#include "application/usecases/rag/document_ingestion.hpp"
#include "application/usecases/rag/retrieval.hpp"
#include "http_client/http_client.hpp"
#include "infra/storage/local_filesystem_storage.hpp"
#include "infra/vector/qdrant_client.hpp"
#include "infra/vector/qdrant_vector_store.hpp"
#include "providers/openai_compatible/client.hpp"
#include "rag/chunking.hpp"
#include "runtime/cpu_pool.hpp"
#include "io_runner.hpp"
#include "support/fakes/fake_audit_log_repo.hpp"
#include "support/fakes/fake_document_chunk_repo.hpp"
#include "support/fakes/fake_document_repo.hpp"
#include "support/fakes/fake_embedding_job_repo.hpp"
#include "support/fakes/fake_knowledge_space_repo.hpp"
#include "support/fakes/fake_model_repo.hpp"
#include "support/mock_provider/mock_provider.hpp"
#include "support/standin_handle.hpp"

namespace {

using namespace kestro;
namespace ts = testing_support;
using Clock = std::chrono::steady_clock;

// Components per vector in every mock embeddings answer.
constexpr std::size_t kDimensions = 1536;

// Repeats sections until the text reaches 1 MiB, then truncates it to exactly 1,048,576 bytes, so
// the cut can fall inside a section.
std::string markdown_mib() {
  std::string text;
  int i = 0;
  while (text.size() < (1U << 20)) {
    // The section number changes each heading, so no two sections are identical.
    text += "## Sección " + std::to_string(i) + "\n\n";
    text += "El reembolso se solicita dentro de los primeros siete días desde la compra. ";
    text += "Para pedirlo, escribe al soporte con el número de pedido y el motivo.\n\n";
    text += "- Paso uno: revisa el estado del pedido.\n- Paso dos: adjunta la factura.\n\n";
    ++i;
  }
  text.resize(1U << 20);
  return text;
}

// One embeddings answer of `n` vectors of 1,536 values.
std::string embeddings_body(std::size_t n) {
  // The same row serves every vector: component d is 0.001 × ((d × 7919) mod 1000), so d = 0 gives
  // 0, d = 1 gives 0.919 and d = 2 gives 0.838.
  std::string row = "[";
  for (std::size_t d = 0; d < kDimensions; ++d) {
    if (d) row += ',';
    row += std::to_string(0.001 * static_cast<double>((d * 7919) % 1000));
  }
  row += ']';
  std::string body = R"({"object":"list","data":[)";
  // Each entry carries its position, 0 to n − 1, as its index.
  for (std::size_t i = 0; i < n; ++i) {
    if (i) body += ',';
    body += R"({"object":"embedding","index":)" + std::to_string(i) + R"(,"embedding":)" + row + "}";
  }
  return body + R"(],"model":"embed-mock"})";
}

// Time spent inside the wrapped ports, for the stage figures.
std::atomic<std::int64_t> g_embed_ns{0};
// Both sums collect nanoseconds from every wrapped call, concurrent ones included, and only the
// upload benchmark resets them.
std::atomic<std::int64_t> g_vector_ns{0};

// Wraps a provider and adds each call's duration, from before the call until its result is back,
// to g_embed_ns; the result passes through unchanged.
class TimedEmbeddings final : public app::EmbeddingProvider {
 public:
  explicit TimedEmbeddings(std::shared_ptr<app::EmbeddingProvider> inner) : inner_(std::move(inner)) {}
  app::Awaitable<EmbedResult> embed(app::EmbeddingRequest request) override {
    const auto start = Clock::now();
    auto out = co_await inner_->embed(std::move(request));
    g_embed_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    co_return out;
  }

 private:
  std::shared_ptr<app::EmbeddingProvider> inner_;
};

// Only ensure_collection, upsert and delete_document add to g_vector_ns; search,
// delete_knowledge_space and health pass straight through untimed, so vector_ms covers the
// indexing side only.
class TimedVectors final : public app::VectorStore {
 public:
  explicit TimedVectors(std::shared_ptr<app::VectorStore> inner) : inner_(std::move(inner)) {}
  app::Awaitable<DoneResult> ensure_collection(app::VectorCollectionSpec spec) override {
    const auto start = Clock::now();
    auto out = co_await inner_->ensure_collection(std::move(spec));
    add(start);
    co_return out;
  }
  app::Awaitable<DoneResult> upsert(std::string c, std::vector<app::VectorPoint> p) override {
    const auto start = Clock::now();
    auto out = co_await inner_->upsert(std::move(c), std::move(p));
    add(start);
    co_return out;
  }
  app::Awaitable<SearchResult> search(app::VectorSearchRequest r) override {
    auto out = co_await inner_->search(std::move(r));
    co_return out;
  }
  app::Awaitable<DoneResult> delete_document(app::VectorDeleteRequest r) override {
    const auto start = Clock::now();
    auto out = co_await inner_->delete_document(std::move(r));
    add(start);
    co_return out;
  }
  app::Awaitable<DoneResult> delete_knowledge_space(app::VectorSpaceDeleteRequest r) override {
    auto out = co_await inner_->delete_knowledge_space(std::move(r));
    co_return out;
  }
  app::Awaitable<DoneResult> health() override {
    auto out = co_await inner_->health();
    co_return out;
  }

 private:
  // An atomic add, so coroutines on the runner's four threads can report at the same time.
  static void add(Clock::time_point start) {
    g_vector_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }
  std::shared_ptr<app::VectorStore> inner_;
};

// Returns the same provider for any organization, so both the pipeline and retrieval reach the
// timed mock client.
class FixedResolver final : public app::EmbeddingProviderResolver {
 public:
  explicit FixedResolver(std::shared_ptr<app::EmbeddingProvider> p) : p_(std::move(p)) {}
  std::shared_ptr<app::EmbeddingProvider> for_organization(domain::OrgId) const override {
    return p_;
  }

 private:
  std::shared_ptr<app::EmbeddingProvider> p_;
};

struct Rig {
  // One runtime for every call, as in the server: pooled provider connections belong to it.
  bench::IoRunner io{4};
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return io.run(std::move(op));
  }

  std::unique_ptr<ts::StandinHandle> standin = ts::StandinHandle::start();
  // Started inside an immediately invoked lambda so its options can be set within the member's
  // initializer.
  std::unique_ptr<ts::MockProvider> mock = [] {
    ts::MockProvider::Options o;
    o.threads = 4;
    return std::move(*ts::MockProvider::start(o));
  }();
  std::shared_ptr<http_client::HttpClient> http = *http_client::HttpClient::create();
  // This wrapped client is the only one given to the pipeline and to retrieval, so all of their
  // embedding time lands in g_embed_ns.
  std::shared_ptr<app::EmbeddingProvider> embeddings = std::make_shared<TimedEmbeddings>(
      providers::openai::OpenAiCompatibleClientFactory(http).embeddings_client(
          app::ProviderEndpoint{"bench", mock->base_url(), app::SecretBytes::copy_of("sk-b")}));
  std::shared_ptr<app::VectorStore> vectors = std::make_shared<TimedVectors>(
      std::make_shared<infra::QdrantVectorStore>(*infra::QdrantClient::create(standin->url())));
  // Documents are written to a single folder under the system temporary directory, and every run
  // reuses it.
  std::string dir = std::filesystem::temp_directory_path() / "kestro-knowledge-bench";
  // The storage is given a CPU pool of two threads.
  std::shared_ptr<app::DocumentStorage> storage = std::make_shared<infra::LocalFilesystemStorage>(
      dir, std::make_shared<runtime::CpuPool>(2));
  // In-memory fakes, shared by every iteration and every benchmark in this file.
  std::shared_ptr<ts::FakeDocumentRepo> documents = std::make_shared<ts::FakeDocumentRepo>();
  std::shared_ptr<ts::FakeKnowledgeSpaceRepo> spaces = std::make_shared<ts::FakeKnowledgeSpaceRepo>();
  std::shared_ptr<ts::FakeModelRepo> models = std::make_shared<ts::FakeModelRepo>();
  std::shared_ptr<ts::FakeDocumentChunkRepo> chunks = std::make_shared<ts::FakeDocumentChunkRepo>();
  std::shared_ptr<ts::FakeEmbeddingJobRepo> jobs = std::make_shared<ts::FakeEmbeddingJobRepo>();
  std::shared_ptr<ts::FakeAuditLogRepo> audit = std::make_shared<ts::FakeAuditLogRepo>();
  const domain::OrgId org = domain::OrgId::new_id();
  domain::KnowledgeSpace space{.id = domain::KnowledgeSpaceId::new_id(), .organization_id = org};
  domain::Model model{.id = domain::ModelId::new_id(),
                      .organization_id = org,
                      .provider_id = domain::ProviderId::new_id()};
  // Built once; each upload stores it again under a new document id.
  std::string text = markdown_mib();
  std::vector<std::string> batches;  // the answers one reindex takes, in order
  // The answer for the single query embedding that one retrieval asks for.
  std::string query_answer = embeddings_body(1);

  // Sets the model's and space's ids and fields, overriding the initializers above, then registers
  // the model and a space that names it as its embedding model.
  Rig() {
    model.id = domain::ModelId::new_id();
    model.organization_id = org;
    model.external_name = "embed-mock";
    model.capabilities = {"embeddings"};
    models->add(model);
    space.id = domain::KnowledgeSpaceId::new_id();
    space.organization_id = org;
    space.name = "Bench";
    space.embedding_model_id = model.id;
    space.vector_collection = "kestro__bench_" + org.str();
    space.chunk_strategy_json = R"({"type":"recursive","chunk_size":1000,"overlap":150})";
    spaces->add(space);
    // Chunks the text with the same size 1000 and overlap 150 as the space's strategy, only to
    // count the chunks; with B per batch and n = 2B + 5 chunks, the answers hold B, B and 5
    // vectors.
    const std::size_t n = rag::build_document_chunks("doc_x", text, 1000, 150)->size();
    for (std::size_t start = 0; start < n; start += app::kEmbeddingBatchSize) {
      batches.push_back(embeddings_body(std::min(app::kEmbeddingBatchSize, n - start)));
    }
  }
  app::DocumentPipelineDeps deps() {
    return {documents, spaces, models, chunks, jobs, storage,
            std::make_shared<FixedResolver>(embeddings), vectors, audit};
  }
  // Each reindex takes its own set of answers, so the benchmark queues them again before every
  // upload, outside the timed part.
  void push_batches() {
    for (const auto& b : batches) mock->push(ts::MockAnswer::json(200, b));
  }
  // Stores and reindexes one new document; true when it ended "ready".
  bool upload_and_reindex() {
    // A new id each time, so an upload never lands on an earlier file or record.
    const domain::DocumentId id = domain::DocumentId::new_id();
    // The file is stored before the document record is added and the reindex starts.
    auto stored = run(
        storage->put(space.id.str(), id.str(), std::vector<std::uint8_t>(text.begin(), text.end())));
    if (!stored) return false;
    documents->add(domain::Document{.id = id,
                                    .organization_id = org,
                                    .knowledge_space_id = space.id,
                                    .title = "manual.md",
                                    .mime_type = "text/markdown"});
    // The actor is a fresh user id in the benchmark's organization.
    app::AdminActorContext actor{org, domain::UserId::new_id(), "bench"};
    auto done = run(app::run_document_reindex({actor, space.id, id, deps()}));
    return done.has_value();
  }
  // Closes idle pooled connections before the runner's threads are joined.
  ~Rig() {
    http->close_idle();
    io.stop();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// ru_maxrss is the highest resident size of the process so far, in KiB on Linux, so it also covers
// every benchmark that ran earlier.
std::int64_t peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_UploadAndReindexMarkdown1MiB(benchmark::State& state) {
  Rig& r = rig();
  // Reset so the stage figures cover only this benchmark's iterations.
  g_embed_ns = 0;
  g_vector_ns = 0;
  for (auto _ : state) {
    // Queuing the mock answers is kept out of the timing.
    state.PauseTiming();
    r.push_batches();
    state.ResumeTiming();
    if (!r.upload_and_reindex()) state.SkipWithError("reindex failed");
  }
  const double n = static_cast<double>(state.iterations());
  // Per-iteration averages: for example, 600 ms of embedding over 3 iterations reports 200.
  state.counters["embed_ms"] = static_cast<double>(g_embed_ns.load()) / 1e6 / n;
  state.counters["vector_ms"] = static_cast<double>(g_vector_ns.load()) / 1e6 / n;
  state.counters["batches"] = static_cast<double>(r.batches.size());
  state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}
// Three iterations only, each one a full reindex of 1 MiB.
BENCHMARK(BM_UploadAndReindexMarkdown1MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ChatRetrieval(benchmark::State& state) {
  Rig& r = rig();
  // Static, so the document is indexed once for every thread count and every thread; the other
  // threads wait in call_once until indexing is done.
  static std::once_flag indexed;
  std::call_once(indexed, [&] {
    r.push_batches();
    // Without an index there is nothing to retrieve, so the process stops here.
    if (!r.upload_and_reindex()) std::abort();
  });
  for (auto _ : state) {
    state.PauseTiming();
    // Each thread queues one query answer for each retrieval it makes, so 16 threads queue 16.
    r.mock->push(ts::MockAnswer::json(200, r.query_answer));
    state.ResumeTiming();
    // Asks for app::kChatRagTopK sources within app::kDefaultMaxContextChars, in the organization
    // and space that were indexed above.
    app::RagRequest request{r.org.str(), r.space.id.str(), {}, "¿Cómo pido un reembolso?",
                            app::kDefaultMaxContextChars, app::kChatRagTopK};
    auto got = r.run(app::retrieve_rag_context(
        {r.spaces, r.models, r.embeddings, r.vectors, r.documents}, std::move(request)));
    // Getting fewer sources than kChatRagTopK also counts as a failure, so the index must hold at
    // least that many chunks.
    if (!got || got->sources.size() != app::kChatRagTopK) state.SkipWithError("retrieval failed");
  }
}
// One thread, then sixteen at once, against the same index and the same mock.
BENCHMARK(BM_ChatRetrieval)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(16);

}  // namespace
