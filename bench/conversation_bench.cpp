// Where an append and an export of a conversation spend their time, without the HTTP frame and
// the API-key layer: one append through the repository (its transaction and commit; with the
// conversation's read apart or in the same round trip), reading the 50 pages of a 10,000-message
// export, and opening and writing those messages. Messages hold 4,096 bytes. Needs
// KESTRO_BENCH_DATABASE_URL (or KESTRO_TEST_DATABASE_URL); point it at a server with durable
// commits to see what an append costs in production.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/json/codec.hpp"
#include "application/usecases/conversations/message_envelope.hpp"
#include "bench_database.hpp"
#include "io_runner.hpp"
#include "common/base64.hpp"
#include "common/huge_pages.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/pg_conversation_message_repo.hpp"
#include "infra/repos/pg_conversation_repo.hpp"
#include "infra/secrets/aes_gcm.hpp"
#include "infra/secrets/local_kek_secret_provider.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestro;

constexpr std::size_t kMessageBytes = 4096;
constexpr int kExported = 10'000;
constexpr std::uint32_t kPage = 200;

const domain::OrgId& org() {
  static const domain::OrgId id = domain::OrgId::new_id();
  return id;
}

struct Rig {
  bench::BenchDatabase db{[](PGconn* c) {
    bench::exec(c, "INSERT INTO kestro.organizations (id, slug, name) VALUES ('" + org().str() +
                       "', 'bench', 'Bench')");
  }};
  bench::IoRunner io;
  std::optional<infra::pg::Pool> pool;
  std::shared_ptr<infra::LocalKekSecretProvider> secrets;
  std::unique_ptr<infra::PgConversationRepo> conversations;
  std::unique_ptr<infra::PgConversationMessageRepo> messages;
  std::string envelope;
  std::optional<domain::Conversation> appended;
  std::optional<domain::Conversation> exported;

  template <typename T>
  T run(asio::awaitable<T> op) {
    return io.run(std::move(op));
  }

  domain::Conversation conversation(std::string title) {
    app::NewConversation c{org(), "key_bench", std::move(title), "{}"};
    return run(conversations->insert(std::move(c))).value();
  }

  Rig() {
    infra::pg::PoolOptions options;
    options.url = db.url();
    options.max_connections = 4;
    pool.emplace(io.context().get_executor(), std::move(options));
    app::SecretBytes kek(32);
    (void)infra::fill_random(kek.bytes());
    secrets = std::make_shared<infra::LocalKekSecretProvider>(1, std::move(kek));
    conversations = std::make_unique<infra::PgConversationRepo>(*pool);
    messages = std::make_unique<infra::PgConversationMessageRepo>(*pool);

    const std::string text(kMessageBytes, 'a');
    auto sealed = secrets->seal(app::SecretPurpose::ConversationMessages,
                                app::SecretBytes::copy_of(text));
    envelope = common::base64_encode(*sealed, common::Base64Variant::UrlSafeUnpadded);
    appended = conversation("append");
    exported = conversation("export");
    // The export's messages go in with one statement: how they got there does not matter here.
    {
      bench::Connection c(db.url());
      bench::exec(c.conn,
                  "INSERT INTO kestro.conversation_messages (id, conversation_id, organization_id,"
                  " sequence, role, content_envelope, created_by_principal) "
                  "SELECT 'msg_' || translate(substr(md5(g::text), 1, 25), '0189', 'wxyz') || 'a',"
                  " '" + exported->id.str() + "', '" + org().str() + "', g, 'user', '" + envelope +
                      "', 'key_bench' FROM generate_series(0, " + std::to_string(kExported - 1) +
                      ") AS g");
    }
  }
  ~Rig() {
    pool->close();
    io.stop();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

asio::awaitable<std::vector<std::vector<domain::ConversationMessage>>> read_pages(Rig& r) {
  std::vector<std::vector<domain::ConversationMessage>> pages;
  std::optional<std::int64_t> after;
  for (;;) {
    app::ConversationMessageQuery query{org(), r.exported->id, after, kPage};
    auto page = co_await r.messages->list(std::move(query));
    if (!page || page->empty()) break;
    after = page->back().sequence;
    const bool last = page->size() < kPage;
    pages.push_back(std::move(*page));
    if (last) break;
  }
  co_return pages;
}

// One message for the appended conversation, its envelope sealed once by the rig.
app::NewConversationMessage new_message(const Rig& r) {
  return app::NewConversationMessage{.conversation_id = r.appended->id,
                                     .organization_id = org(),
                                     .crypto_purpose = "conversation_messages",
                                     .content_envelope = r.envelope,
                                     .created_by_principal = "key_bench"};
}

void BM_AppendOneMessage(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    app::NewConversationMessage message = new_message(r);
    auto stored = r.run(r.messages->append(std::move(message)));
    if (!stored) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_AppendOneMessage)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The append as the routes and the chat made it before: the conversation read on its own, then
// the lock and the insert (two round trips).
void BM_FindThenAppend(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    auto found = r.run(r.conversations->find(org(), r.appended->id));
    if (!found || !*found) state.SkipWithError("find failed");
    app::NewConversationMessage message = new_message(r);
    auto stored = r.run(r.messages->append(std::move(message)));
    if (!stored) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_FindThenAppend)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The append the routes and the chat make: the conversation's read and checks in the same round
// trip as the lock and the insert.
void BM_AppendIfOpen(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    app::NewConversationMessage message = new_message(r);
    auto stored = r.run(r.messages->append_if_open(std::move(message)));
    if (!stored || !stored->stored) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_AppendIfOpen)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ExportReadPages(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    auto pages = r.run(read_pages(r));
    if (pages.size() != kExported / kPage) state.SkipWithError("short export");
  }
}
BENCHMARK(BM_ExportReadPages)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg 1: after the first page, reserve room for the rest at that page's size per message; arg 2:
// also ask for huge pages there, as the export route did; arg 3: after every page, when less than
// a page's room is left, reserve for as many messages again as were written, with huge pages, as
// the route does now; arg 0: let the body grow by doubling.
void BM_ExportOpenAndWrite(benchmark::State& state) {
  Rig& r = rig();
  const auto pages = r.run(read_pages(r));
  for (auto _ : state) {
    api::json::Writer w;
    std::size_t written = 0;
    for (const auto& page : pages) {
      if ((state.range(0) == 1 || state.range(0) == 2) && &page == &pages[1]) {
        const std::size_t per_message = w.out().size() / kPage + 1;
        w.out().reserve(w.out().size() + (kExported - kPage) * per_message / 4 * 5);
        if (state.range(0) == 2) common::advise_huge_pages(w.out());
      }
      if (state.range(0) == 3 && written > 0) {
        const std::size_t per_message = w.out().size() / written + 1;
        if (w.out().capacity() - w.out().size() < per_message * kPage) {
          const std::size_t more = std::min<std::size_t>(written, kExported - written);
          w.out().reserve(w.out().size() + more * per_message / 4 * 5);
          common::advise_huge_pages(w.out());
        }
      }
      written += page.size();
      for (const auto& stored : page) {
        auto opened = app::open_message_envelope(stored, *r.secrets);
        if (!opened) {
          state.SkipWithError("open failed");
          return;
        }
        api::json::write_value(w, opened->content);
        w.out().push_back(',');
      }
    }
    benchmark::DoNotOptimize(w.out().data());
  }
}
BENCHMARK(BM_ExportOpenAndWrite)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
