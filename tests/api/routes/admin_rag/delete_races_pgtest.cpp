// Deletes that land in the middle of a reindex or an upload, through the real routes over a
// PostgreSQL database of its own, the vector stand-in and files on disk. Each race is made certain
// by a wrapped port that runs the delete route at the moment named, then goes on: the embedding
// call, the chunk insert, the storage write. Afterwards the deleted space or document has no chunk
// row, no vector point and no file, the run or upload did not report success, and a sweep leaves
// nothing either, with the row marked cleaned up. When the run cannot remove the points it wrote
// (the vector store went down), the deleted row stays pending until the sweep has removed them.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "api/app_state.hpp"
#include "api/middleware/console_session.hpp"
#include "api/middleware/correlation_id.hpp"
#include "api/routes/admin_rag/admin_rag_router.hpp"
#include "application/ports/embedding_provider_resolver.hpp"
#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/knowledge_repos_fixture.hpp"
#include "infra/repos/pg_document_chunk_repo.hpp"
#include "infra/repos/pg_document_repo.hpp"
#include "infra/repos/pg_embedding_job_repo.hpp"
#include "infra/repos/pg_knowledge_cleanup_repo.hpp"
#include "infra/repos/pg_knowledge_space_repo.hpp"
#include "infra/repos/pg_model_repo.hpp"
#include "infra/storage/local_filesystem_storage.hpp"
#include "infra/vector/qdrant_client.hpp"
#include "infra/vector/qdrant_vector_store.hpp"
#include "runtime/cpu_pool.hpp"
#include "support/co_assert.hpp"
#include "support/fakes/fake_audit_log_repo.hpp"
#include "support/fakes/fake_embedding_provider.hpp"
#include "support/run_blocking.hpp"
#include "support/standin_handle.hpp"

namespace kestro::api {
namespace delete_races_pgtest {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ts = testing_support;
using infra::pg::Pool;
using infra::pg::Statement;

using Hook = std::function<app::Awaitable<void>()>;

// Runs its hook once, on the first call, before that call goes on.
class OneShot {
 public:
  void arm(Hook hook) { hook_ = std::move(hook); }
  bool fired() const { return !hook_; }
  app::Awaitable<void> fire() {
    if (Hook hook = std::exchange(hook_, nullptr)) co_await hook();
  }

 private:
  Hook hook_;
};

class HookedEmbeddings final : public app::EmbeddingProvider {
 public:
  OneShot before_embed;

  app::Awaitable<EmbedResult> embed(app::EmbeddingRequest request) override {
    co_await before_embed.fire();
    auto out = co_await inner_.embed(std::move(request));
    co_return out;
  }

 private:
  ts::FakeEmbeddingProvider inner_;
};

class OneProvider final : public app::EmbeddingProviderResolver {
 public:
  explicit OneProvider(std::shared_ptr<app::EmbeddingProvider> p) : provider_(std::move(p)) {}
  std::shared_ptr<app::EmbeddingProvider> for_organization(domain::OrgId) const override {
    return provider_;
  }

 private:
  std::shared_ptr<app::EmbeddingProvider> provider_;
};

// The real chunk rows, with hooks before the batch insert and before the point keys are set (the
// run has written its points by then).
class HookedChunks final : public app::DocumentChunkRepo {
 public:
  explicit HookedChunks(Pool pool) : inner_(std::move(pool)) {}
  OneShot before_insert;
  OneShot before_keys;

  app::Awaitable<FindResult> find(domain::OrgId o, domain::DocumentChunkId id) override {
    return inner_.find(std::move(o), std::move(id));
  }
  app::Awaitable<ChunkResult> insert(app::NewDocumentChunk c) override {
    return inner_.insert(std::move(c));
  }
  app::Awaitable<ListResult> list_by_document(domain::OrgId o, domain::DocumentId d) override {
    return inner_.list_by_document(std::move(o), std::move(d));
  }
  app::Awaitable<DoneResult> set_vector_point(domain::OrgId o, domain::DocumentChunkId id,
                                              std::string p) override {
    return inner_.set_vector_point(std::move(o), std::move(id), std::move(p));
  }
  app::Awaitable<ListResult> insert_many(std::vector<app::NewDocumentChunk> chunks) override {
    co_await before_insert.fire();
    auto out = co_await inner_.insert_many(std::move(chunks));
    co_return out;
  }
  app::Awaitable<DoneResult> set_vector_points(domain::OrgId o,
                                               std::vector<app::ChunkVectorPoint> p) override {
    co_await before_keys.fire();
    auto out = co_await inner_.set_vector_points(std::move(o), std::move(p));
    co_return out;
  }
  app::Awaitable<CountResult> delete_by_document(domain::OrgId o, domain::DocumentId d) override {
    return inner_.delete_by_document(std::move(o), std::move(d));
  }
  app::Awaitable<CountResult> delete_by_knowledge_space(domain::OrgId o,
                                                        domain::KnowledgeSpaceId s) override {
    return inner_.delete_by_knowledge_space(std::move(o), std::move(s));
  }

 private:
  infra::PgDocumentChunkRepo inner_;
};

// Files on disk; the hook runs before the first write, after the upload checked its space.
class HookedStorage final : public app::DocumentStorage {
 public:
  explicit HookedStorage(std::string root)
      : inner_(std::move(root), std::make_shared<runtime::CpuPool>(1)) {}
  OneShot before_put;

  app::Awaitable<PutResult> put(std::string space, std::string document,
                                app::DocumentBytes bytes) override {
    co_await before_put.fire();
    auto out = co_await inner_.put(std::move(space), std::move(document), std::move(bytes));
    co_return out;
  }
  app::Awaitable<GetResult> get(std::string space, std::string document) override {
    return inner_.get(std::move(space), std::move(document));
  }
  app::Awaitable<RemoveResult> remove(std::string space, std::string document) override {
    return inner_.remove(std::move(space), std::move(document));
  }

 private:
  infra::LocalFilesystemStorage inner_;
};

// One organization with one space (embedding model set) and one uploaded document of several
// chunks, on a database of its own: the sweep spans every organization.
struct World {
  World(Pool p, std::unique_ptr<ts::StandinHandle> s, std::string root)
      : pool(std::move(p)), standin(std::move(s)), dir(std::move(root)) {}

  Pool pool;
  std::unique_ptr<ts::StandinHandle> standin;
  std::string dir;
  std::shared_ptr<HookedEmbeddings> embeddings = std::make_shared<HookedEmbeddings>();
  std::shared_ptr<HookedChunks> chunks;
  std::shared_ptr<HookedStorage> storage;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  domain::OrgId org = domain::OrgId::new_id();  // replaced by the seeded rows
  domain::UserId user = domain::UserId::new_id();
  domain::KnowledgeSpaceId space = domain::KnowledgeSpaceId::new_id();
  std::string collection;
  std::string document;

  std::size_t points() const { return standin->point_count(collection).value_or(0); }
  // Regular files under the space's directory.
  std::size_t files() const {
    const fs::path root = fs::path(dir) / space.str();
    if (!fs::exists(root)) return 0;
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) n += entry.is_regular_file();
    return n;
  }
};

HttpRequest console_request(const World& w, std::string method, std::string target,
                            std::vector<std::pair<std::string, std::string>> params) {
  HttpRequest req(std::move(method), target);
  req.set_path_params(std::move(params));
  req.extensions().insert(RequestCorrelationId{"race-1"});
  req.extensions().insert(
      AuthenticatedUser{w.user, w.org, "admin@example.test", domain::Role::Admin});
  return req;
}

std::string space_path(const World& w) { return "/v1/admin/knowledge-spaces/" + w.space.str(); }

app::Awaitable<HttpResponse> upload(World& w, std::string text) {
  HttpRequest req = console_request(w, "POST", space_path(w) + "/documents?title=guia.md",
                                    {{"space_id", w.space.str()}});
  req.headers().set("content-type", "text/markdown");
  req.set_body(std::move(text));
  auto res = co_await upload_document(w.state, std::move(req));
  co_return res;
}

app::Awaitable<HttpResponse> reindex(World& w) {
  HttpRequest req =
      console_request(w, "POST", space_path(w) + "/documents/" + w.document + "/reindex",
                      {{"space_id", w.space.str()}, {"document_id", w.document}});
  auto res = co_await reindex_document(w.state, std::move(req));
  co_return res;
}

// The delete routes, as a hook runs them; each must answer 204.
app::Awaitable<void> delete_space(World* w) {
  HttpRequest req = console_request(*w, "DELETE", space_path(*w), {{"space_id", w->space.str()}});
  auto res = co_await delete_knowledge_space(w->state, std::move(req));
  EXPECT_EQ(res.status, 204U) << std::get<std::string>(res.body);
}
app::Awaitable<void> delete_the_document(World* w) {
  HttpRequest req =
      console_request(*w, "DELETE", space_path(*w) + "/documents/" + w->document,
                      {{"space_id", w->space.str()}, {"document_id", w->document}});
  auto res = co_await delete_document(w->state, std::move(req));
  EXPECT_EQ(res.status, 204U) << std::get<std::string>(res.body);
}

app::Awaitable<void> take_the_store_down(World* w) {
  w->standin->set_down(true);
  co_return;
}

// About six chunks of the space's default strategy (1000 bytes, 150 of overlap).
std::string document_text() {
  std::string text;
  for (int i = 0; i < 60; ++i) {
    text += "Párrafo " + std::to_string(i) + ": el reembolso se pide por correo en siete días.\n";
  }
  return text;
}

app::Awaitable<std::unique_ptr<World>> make_world() {
  auto executor = co_await asio::this_coro::executor;
  infra::pg::PoolOptions options;
  options.url = ts::create_migrated_database();
  options.acquire_timeout = std::chrono::seconds(10);
  std::string dir = "/tmp/kestro-races.XXXXXX";
  EXPECT_NE(::mkdtemp(dir.data()), nullptr);
  auto w = std::make_unique<World>(Pool(executor, std::move(options)),
                                   ts::StandinHandle::start(), std::move(dir));
  auto client = infra::QdrantClient::create(w->standin->url());
  EXPECT_TRUE(client.has_value());
  w->chunks = std::make_shared<HookedChunks>(w->pool);
  w->storage = std::make_shared<HookedStorage>(w->dir);
  AppState& s = *w->state;
  s.knowledge_spaces = std::make_shared<infra::PgKnowledgeSpaceRepo>(w->pool);
  s.documents = std::make_shared<infra::PgDocumentRepo>(w->pool);
  s.models = std::make_shared<infra::PgModelRepo>(w->pool);
  s.document_chunks = w->chunks;
  s.embedding_jobs = std::make_shared<infra::PgEmbeddingJobRepo>(w->pool);
  s.document_storage = w->storage;
  s.embedding_providers = std::make_shared<OneProvider>(w->embeddings);
  s.vector_store = std::make_shared<infra::QdrantVectorStore>(*client);
  s.knowledge_cleanup = std::make_shared<infra::PgKnowledgeCleanupRepo>(w->pool);
  s.auth.audit_sink = std::make_shared<ts::FakeAuditLogRepo>();

  w->org = co_await infra::identity_testing::seed_org(w->pool);
  auto model = co_await infra::knowledge_testing::seed_model(w->pool, w->org);
  constexpr Statement kSpace{
      .sql = "INSERT INTO kestro.knowledge_spaces (id, organization_id, name, vector_collection, "
             "embedding_model_id) VALUES ($1, $2, $3, $3, $4)"};
  w->collection = "kestro__races_" + infra::identity_testing::unique_suffix();
  auto made = co_await w->pool.execute(kSpace, w->space, w->org, w->collection, model);
  EXPECT_TRUE(made.has_value()) << made.error().describe();
  co_return w;
}

asio::awaitable<std::int64_t> count(Pool& pool, std::string sql, std::string id) {
  const Statement statement{.sql = sql};
  auto row = co_await pool.query_one(statement, id);
  co_return row ? row->get<std::int64_t>("n").value_or(-1) : -1;
}

// What a deleted space or document may leave: chunk rows and documents rows of the space, points
// and files. A space's documents stay (deleting a space leaves its document rows), so they are
// counted only where the test expects none.
struct Leftovers {
  std::int64_t chunks = -1;
  std::size_t points = 0;
  std::size_t files = 0;
  std::int64_t documents = -1;  // document rows of the space
  std::int64_t pending = -1;    // deleted rows of the space or its documents not yet cleaned up
};

asio::awaitable<Leftovers> leftovers(World& w) {
  Leftovers l;
  l.chunks = co_await count(
      w.pool, "SELECT count(*) AS n FROM kestro.document_chunks WHERE knowledge_space_id = $1",
      w.space.str());
  l.points = w.points();
  l.files = w.files();
  l.documents = co_await count(
      w.pool, "SELECT count(*) AS n FROM kestro.documents WHERE knowledge_space_id = $1",
      w.space.str());
  l.pending = co_await count(
      w.pool,
      "SELECT (SELECT count(*) FROM kestro.knowledge_spaces WHERE id = $1 "
      "AND deleted_at IS NOT NULL AND cleaned_up_at IS NULL) + (SELECT count(*) FROM "
      "kestro.documents WHERE knowledge_space_id = $1 AND deleted_at IS NOT NULL "
      "AND cleaned_up_at IS NULL) AS n",
      w.space.str());
  co_return l;
}

enum class Moment { EmbeddingCall, ChunkInsert, StorageWrite };
enum class Target { Space, Document };

struct RaceCase {
  std::string name;
  Moment moment;   // where the delete lands
  Target deleted;  // what it deletes
  unsigned status;
  std::string code;
  std::int64_t documents_after;  // document rows the space keeps
  std::string document_status;   // the document's status afterwards, when it keeps a row
  // The vector store goes down once the run has written its points, so the run cannot remove
  // them itself: they stay until the store is back and the sweep runs.
  bool store_down_after_points = false;
};

const std::vector<RaceCase> kCases = {
    // The run goes on to write its points after the space's cleanup removed what was there.
    {"SpaceDeletedWhileTheReindexWaitsOnEmbeddings", Moment::EmbeddingCall, Target::Space, 404,
     "RESOURCE_NOT_FOUND", 1, "error"},
    {"SpaceDeletedWhileTheReindexWaitsAndItsPointsCannotGoAtOnce", Moment::EmbeddingCall,
     Target::Space, 404, "RESOURCE_NOT_FOUND", 1, "error", true},
    {"DocumentDeletedWhileTheReindexWaitsOnEmbeddings", Moment::EmbeddingCall, Target::Document,
     404, "RESOURCE_NOT_FOUND", 1, "deleted"},
    // The run cut its chunks before the delete and inserts them after.
    {"DocumentDeletedBetweenChunkingAndTheChunkInsert", Moment::ChunkInsert, Target::Document,
     404, "RESOURCE_NOT_FOUND", 1, "deleted"},
    {"SpaceDeletedBetweenChunkingAndTheChunkInsert", Moment::ChunkInsert, Target::Space, 404,
     "RESOURCE_NOT_FOUND", 1, "error"},
    // The upload found its space, then writes its file and row after the space was deleted; it
    // answers as for a space that is not there.
    {"SpaceDeletedBetweenTheUploadsCheckAndItsWrite", Moment::StorageWrite, Target::Space, 404,
     "RESOURCE_NOT_FOUND", 0, ""},
};

app::Awaitable<void> race(RaceCase c) {
  auto w = co_await make_world();
  if (c.moment != Moment::StorageWrite) {
    auto uploaded = co_await upload(*w, document_text());
    KESTRO_CO_ASSERT(uploaded.status == 201U) << std::get<std::string>(uploaded.body);
    w->document = std::string(
        boost::json::parse(std::get<std::string>(uploaded.body)).at("id").as_string());
  }
  World* world = w.get();
  Hook hook = c.deleted == Target::Space ? Hook([world] { return delete_space(world); })
                                         : Hook([world] { return delete_the_document(world); });
  switch (c.moment) {
    case Moment::EmbeddingCall: w->embeddings->before_embed.arm(std::move(hook)); break;
    case Moment::ChunkInsert: w->chunks->before_insert.arm(std::move(hook)); break;
    case Moment::StorageWrite: w->storage->before_put.arm(std::move(hook)); break;
  }
  if (c.store_down_after_points) {
    w->chunks->before_keys.arm([world] { return take_the_store_down(world); });
  }

  HttpResponse answer;
  if (c.moment == Moment::StorageWrite) {
    answer = co_await upload(*w, document_text());
  } else {
    answer = co_await reindex(*w);
  }
  EXPECT_TRUE(w->embeddings->before_embed.fired() && w->chunks->before_insert.fired() &&
              w->storage->before_put.fired() && w->chunks->before_keys.fired())
      << "a hook never ran";
  const std::string body = std::get<std::string>(answer.body);
  EXPECT_EQ(answer.status, c.status) << body;
  EXPECT_NE(body.find("\"" + c.code + "\""), std::string::npos) << body;

  const Leftovers after_race = co_await leftovers(*w);
  EXPECT_EQ(after_race.chunks, 0);
  if (c.store_down_after_points) {
    // What the run could not remove is there, and its deleted space stays pending for it.
    EXPECT_GT(after_race.points, 0U);
    EXPECT_EQ(after_race.pending, 1);
    w->standin->set_down(false);
  } else {
    EXPECT_EQ(after_race.points, 0U);
  }
  EXPECT_EQ(after_race.documents, c.documents_after);
  if (c.deleted == Target::Space) {
    EXPECT_EQ(after_race.files, 0U);
  } else {
    EXPECT_FALSE(fs::exists(fs::path(w->dir) / w->space.str() / w->document));
  }
  if (!c.document_status.empty()) {
    constexpr Statement kStatus{.sql = "SELECT status FROM kestro.documents WHERE id = $1"};
    auto row = co_await w->pool.query_one(kStatus, w->document);
    EXPECT_EQ(row ? row->get<std::string>("status").value_or("") : "", c.document_status);
    auto succeeded = co_await count(w->pool,
                                    "SELECT count(*) AS n FROM kestro.embedding_jobs "
                                    "WHERE document_id = $1 AND status <> 'failed'",
                                    w->document);
    EXPECT_EQ(succeeded, 0) << "a run that did not report success left its job otherwise";
  }

  // The sweep finds nothing more to remove, and no deleted row stays pending.
  auto swept = co_await app::sweep_deleted_knowledge(knowledge_cleanup_deps(*w->state),
                                                     std::stop_token());
  KESTRO_CO_ASSERT(swept.has_value()) << swept.error().display();
  EXPECT_EQ(swept->left, 0U);
  const Leftovers after_sweep = co_await leftovers(*w);
  EXPECT_EQ(after_sweep.chunks, 0);
  EXPECT_EQ(after_sweep.points, 0U);
  EXPECT_EQ(after_sweep.pending, 0);
  if (c.deleted == Target::Space) {
    EXPECT_EQ(after_sweep.files, 0U);
  }
  fs::remove_all(w->dir);
}

class DeleteRaces : public testing::TestWithParam<RaceCase> {};

TEST_P(DeleteRaces, LeaveNothingOfTheDeletedContent) { ts::run_blocking(race(GetParam())); }

INSTANTIATE_TEST_SUITE_P(All, DeleteRaces, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace delete_races_pgtest
}  // namespace kestro::api
