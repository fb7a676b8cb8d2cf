// `PgDocumentChunkRepo::insert_many` of one document's 1,250 chunks of 1,000 characters (about
// 1.2 MB of text, what a large upload yields) in one statement against a local PostgreSQL.
// Goal: at most 100 ms. The chunks are deleted (and the table vacuumed) outside the timed part.
//
// Needs KESTRO_BENCH_DATABASE_URL (or else KESTRO_TEST_DATABASE_URL): a server on which it may
// create a scratch database, migrated with the embedded schema and dropped at exit.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <exception>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "bench_database.hpp"
#include "domain/ids.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/pg_document_chunk_repo.hpp"

namespace {

namespace asio = boost::asio;
namespace pg = kestro::infra::pg;
namespace domain = kestro::domain;
using kestro::app::NewDocumentChunk;
using kestro::infra::PgDocumentChunkRepo;

struct Owner {
  std::string org = domain::OrgId::new_id().str();
  std::string space = domain::KnowledgeSpaceId::new_id().str();
  std::string document = domain::DocumentId::new_id().str();
};

const Owner& owner() {
  static const Owner o;
  return o;
}

void seed(PGconn* conn) {
  using kestro::bench::exec;
  const Owner& o = owner();
  exec(conn, "INSERT INTO kestro.organizations (id, slug, name) VALUES ('" + o.org +
                 "', 'bench', 'Bench')");
  exec(conn, "INSERT INTO kestro.knowledge_spaces (id, organization_id, name, vector_collection) "
             "VALUES ('" + o.space + "', '" + o.org + "', 'Bench', 'bench')");
  exec(conn, "INSERT INTO kestro.documents (id, organization_id, knowledge_space_id, title, "
             "storage_uri, mime_type, size_bytes, content_sha256) VALUES ('" + o.document +
                 "', '" + o.org + "', '" + o.space + "', 'Bench', 'file:///b', 'text/plain', 1, "
                 "'sha')");
}

const kestro::bench::BenchDatabase& bench_database() {
  static const kestro::bench::BenchDatabase db(seed);
  return db;
}

std::vector<NewDocumentChunk> chunks(std::size_t count, std::size_t chars) {
  const Owner& o = owner();
  std::vector<NewDocumentChunk> out;
  std::string content;
  while (content.size() < chars) content += "Texto del documento con acentos: canción. ";
  // ASCII but for the "ó", which takes two bytes.
  content.resize(chars);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({domain::OrgId::parse(o.org).value(), domain::DocumentId::parse(o.document).value(),
                   domain::KnowledgeSpaceId::parse(o.space).value(), static_cast<std::int32_t>(i),
                   content, 180});
  }
  return out;
}

constexpr pg::Statement kVacuum{.sql = "VACUUM kestro.document_chunks"};

asio::awaitable<void> inserts(benchmark::State& state) {
  pg::PoolOptions options;
  options.url = bench_database().url();
  options.max_connections = 1;
  PgDocumentChunkRepo repo(pg::Pool(co_await asio::this_coro::executor, options));
  pg::Pool vacuum_pool(co_await asio::this_coro::executor, options);
  const auto org = domain::OrgId::parse(owner().org).value();
  const auto document = domain::DocumentId::parse(owner().document).value();
  const auto batch = chunks(static_cast<std::size_t>(state.range(0)), 1000);
  // Opens the connection and prepares both statements.
  auto warm = co_await repo.insert_many(batch);
  auto cleared = co_await repo.delete_by_document(org, document);
  if (!warm || !cleared) {
    state.SkipWithError("warm-up insert failed");
    co_return;
  }
  for (auto _ : state) {
    auto stored = co_await repo.insert_many(batch);
    if (!stored) {
      state.SkipWithError(stored.error().debug().c_str());
      break;
    }
    state.PauseTiming();
    auto deleted = co_await repo.delete_by_document(org, document);
    // Without it every round's dead index entries slow the next round's uniqueness checks.
    auto vacuumed = co_await vacuum_pool.query(kVacuum);
    state.ResumeTiming();
    if (!deleted || !vacuumed) {
      state.SkipWithError("clearing the chunks failed");
      break;
    }
  }
  state.counters["chunks"] = static_cast<double>(batch.size());
  vacuum_pool.close();
}

void BM_InsertManyChunks(benchmark::State& state) {
  asio::io_context ioc;
  std::exception_ptr failure;
  asio::co_spawn(ioc, inserts(state), [&failure](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}
BENCHMARK(BM_InsertManyChunks)->Arg(1250)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
