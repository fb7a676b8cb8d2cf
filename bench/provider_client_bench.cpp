// The provider client against the mock provider on loopback, beside a bare Beast client doing
// the same exchange on a kept-alive connection: what our client adds per call, at concurrency 1
// and 64, and its work per chunk of a long stream.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http_client/http_client.hpp"
#include "providers/openai_compatible/client.hpp"
#include "support/mock_provider/mock_provider.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using kestro::testing_support::MockProvider;
// Same as_tuple token as the server: errors come back in the tuple rather than as exceptions.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Two mock providers, started lazily and kept for the whole process. A count of 8 selects the
// plain one; any other count selects long_stream, which is created with the first such count and
// reused after that.
MockProvider& mock(std::size_t chunks = 8) {
  static std::unique_ptr<MockProvider> plain;
  static std::unique_ptr<MockProvider> long_stream;
  auto& slot = chunks == 8 ? plain : long_stream;
  if (!slot) {
    MockProvider::Options options;
    options.threads = 2;
    options.chunks = chunks;
    slot = std::move(*MockProvider::start(options));
  }
  return *slot;
}

// Same model and message as the raw request body below, so both clients exchange the same content.
kestro::app::ProviderChatRequest request() {
  kestro::app::ProviderChatRequest r;
  r.model = "bench-model";
  r.messages = {{kestro::domain::MessageRole::User, "hola, ¿qué tal?"}};
  return r;
}

// The client under test on its own io_context, pointed at the plain mock with the same key that
// raw_call sends as its Bearer token.
struct Ours {
  asio::io_context ioc;
  std::shared_ptr<kestro::providers::openai::OpenAiCompatibleClient> client;
  Ours() {
    auto http = *kestro::http_client::HttpClient::create();
    kestro::app::ProviderEndpoint e{"bench", mock().base_url(),
                                    kestro::app::SecretBytes::copy_of("sk-bench")};
    client = std::make_shared<kestro::providers::openai::OpenAiCompatibleClient>(std::move(e),
                                                                                http);
  }
};

asio::awaitable<void> our_call(kestro::providers::openai::OpenAiCompatibleClient& client,
                               int& failures) {
  // Each call gets a fresh cancel flag; an error result counts as one failure.
  auto result = co_await client.complete(request(), kestro::app::new_cancel_flag());
  if (!result) ++failures;
}

// One kept-alive connection doing the same POST with Beast's own serializer and parser.
struct RawConnection {
  // Created lazily inside the coroutine, on the executor that is running, and kept across
  // iterations so later calls reuse the open connection.
  std::unique_ptr<beast::tcp_stream> stream;
  // Kept with the stream so that bytes read past one response are not lost before the next read.
  beast::flat_buffer buffer;
};

asio::awaitable<void> raw_call(RawConnection& conn, std::uint16_t port, int& failures) {
  auto executor = co_await asio::this_coro::executor;
  if (!conn.stream) {
    conn.stream = std::make_unique<beast::tcp_stream>(executor);
    auto [ec] = co_await conn.stream->async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kToken);
    if (ec) {
      ++failures;
      co_return;
    }
    // Disables Nagle's algorithm, so each small request leaves at once.
    conn.stream->socket().set_option(asio::ip::tcp::no_delay(true));
  }
  // HTTP/1.1 keeps the connection alive by default, which lets the mock keep the connection open
  // between iterations.
  http::request<http::string_body> req{http::verb::post, "/v1/chat/completions", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set("accept", "application/json");
  req.set("authorization", "Bearer sk-bench");
  req.set("content-type", "application/json");
  req.body() =
      R"({"model":"bench-model","messages":[{"role":"user","content":"hola, ¿qué tal?"}],"stream":false})";
  // Sets Content-Length from the body.
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(*conn.stream, req, kToken);
  (void)wn;
  http::response<http::string_body> res;
  auto [rec, rn] = co_await http::async_read(*conn.stream, conn.buffer, res, kToken);
  (void)rn;
  // A write error, a read error or a status other than 200 counts as one failure for this call.
  if (wec || rec || res.result_int() != 200) ++failures;
}

// Each iteration records the time until all of its calls have finished, so at concurrency 64 the
// p50 is the p50 of whole batches, not of single calls.
void BM_PlainCall(benchmark::State& state) {
  Ours ours;
  const auto concurrency = static_cast<int>(state.range(0));
  int failures = 0;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < concurrency; ++i) {
      // Detached coroutines share failures without a lock because ioc is run only by this one
      // thread.
      asio::co_spawn(ours.ioc, our_call(*ours.client, failures), asio::detached);
    }
    // run() returned when the last iteration's work ran out, which leaves ioc stopped; restart
    // lets it run again.
    ours.ioc.restart();
    ours.ioc.run();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  // The median is taken at index size / 2; for example, 5 samples give index 2.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["failures"] = failures;
  state.SetItemsProcessed(state.iterations() * concurrency);
}
BENCHMARK(BM_PlainCall)->Arg(1)->Arg(64)->UseRealTime();

void BM_RawBeastCall(benchmark::State& state) {
  asio::io_context ioc;
  const auto concurrency = static_cast<int>(state.range(0));
  // One connection for each concurrent caller, so no two coroutines ever share a stream or a
  // buffer.
  std::vector<RawConnection> conns(static_cast<std::size_t>(concurrency));
  int failures = 0;
  std::vector<double> micros;
  // The same 8-chunk mock that Ours talks to, so both clients get the same responses.
  const std::uint16_t port = mock().port();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (auto& c : conns) asio::co_spawn(ioc, raw_call(c, port, failures), asio::detached);
    ioc.restart();
    ioc.run();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["failures"] = failures;
  state.SetItemsProcessed(state.iterations() * concurrency);
}
BENCHMARK(BM_RawBeastCall)->Arg(1)->Arg(64)->UseRealTime();

// A failing next() counts a failure; an empty item marks the end of the stream; each real item
// adds to items, which keeps adding up across iterations.
asio::awaitable<void> drain_stream(kestro::providers::openai::OpenAiCompatibleClient& client,
                                   std::size_t& items, int& failures) {
  auto stream = co_await client.stream(request(), kestro::app::new_cancel_flag());
  if (!stream) {
    ++failures;
    co_return;
  }
  while (true) {
    auto item = co_await (*stream)->next();
    if (!item) {
      ++failures;
      co_return;
    }
    if (!*item) co_return;
    ++items;
  }
}

// CPU time is the benchmark thread's, which runs only the client (the mock has its own threads).
void BM_Stream1000Chunks(benchmark::State& state) {
  asio::io_context ioc;
  auto http = *kestro::http_client::HttpClient::create();
  // Uses the 1000-chunk mock and sends no API key.
  kestro::app::ProviderEndpoint e{"bench", mock(1000).base_url(), std::nullopt};
  kestro::providers::openai::OpenAiCompatibleClient client(std::move(e), http);
  std::size_t items = 0;
  int failures = 0;
  for (auto _ : state) {
    asio::co_spawn(ioc, drain_stream(client, items, failures), asio::detached);
    ioc.restart();
    ioc.run();
  }
  state.counters["failures"] = failures;
  // Total items divided by iterations gives the average events per stream.
  state.counters["events_per_stream"] =
      static_cast<double>(items) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
}
// Default timing: CPU time here is that of the benchmark thread, which is the only thread running
// ioc.
BENCHMARK(BM_Stream1000Chunks);

}  // namespace
