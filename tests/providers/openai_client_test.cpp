// The provider client against the mock provider on loopback: statuses, deadlines, cancellation,
// cut and broken bodies, size bounds, redirects, keep-alive reuse, TLS and the log events.

#include "providers/openai_compatible/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http_client/http_client.hpp"
#include "providers/openai_compatible/provider_errors.hpp"
#include "support/log_capture.hpp"
#include "support/mock_provider/mock_provider.hpp"

namespace kestro::providers::openai {
namespace openai_client_test {
namespace {

namespace asio = boost::asio;
using app::ProviderErrorKind;
using testing_support::LogCapture;
using testing_support::MockAnswer;
using testing_support::MockProvider;
using namespace std::chrono_literals;

// Rewraps the result as std::optional<T>, and run dereferences it once the future is ready; when
// the coroutine completes normally, the optional holds the awaited result.
template <typename T>
asio::awaitable<std::optional<T>> into_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Every scripted answer names "served-model", distinct from the requested "gpt-test", so a test
// can tell which model a result or a log field reports.
std::string chat_body(std::string_view content = "hola") {
  return MockAnswer::chat_body("served-model", content);
}

// Both limits default to 5s; tests shrink one or the other to force a deadline. The idle limit
// bounds the gap between stream pieces, and the other bounds the whole call.
app::ProviderChatRequest chat_request(std::chrono::milliseconds timeout = 5s,
                                      std::chrono::milliseconds idle = 5s) {
  app::ProviderChatRequest r;
  r.model = "gpt-test";
  r.messages = {{domain::MessageRole::User, "hola"}};
  r.timeout = timeout;
  r.idle_timeout = idle;
  return r;
}

class ProviderClientTest : public testing::Test {
 protected:
  // The plain-HTTP mock starts with default options; the TLS fixture overrides this to do nothing
  // and calls start_mock itself.
  void SetUp() override { start_mock({}); }

  void start_mock(MockProvider::Options options) {
    // The old mock is destroyed before the new one starts. The HttpClient is then rebuilt from
    // http_options, so edits made to those options between calls take effect and no pooled
    // connection to the old mock is kept.
    mock.reset();
    auto started = MockProvider::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    mock = std::move(*started);
    auto built = http_client::HttpClient::create(http_options);
    ASSERT_TRUE(built) << built.error();
    http = std::move(*built);
  }

  // Runs `op` on the test's io_context, which the pooled connections stay bound to.
  template <typename T>
  T run(asio::awaitable<T> op) {
    // The coroutine is queued on ioc first. restart is needed because the previous run returned
    // once out of work, which leaves the context stopped. run then drives the coroutine to
    // completion, and future.get rethrows if it threw.
    auto future = asio::co_spawn(ioc, into_optional(std::move(op)), asio::use_future);
    ioc.restart();
    ioc.run();
    return *future.get();
  }

  std::shared_ptr<OpenAiCompatibleClient> client(std::optional<std::string> key = "sk-test",
                                                 std::optional<std::string> base = std::nullopt,
                                                 std::chrono::milliseconds embed_timeout = 5s) {
    // "mock" is the endpoint name that log events report in their provider field.
    app::ProviderEndpoint e{"mock", base ? *base : mock->base_url(), std::nullopt};
    // With no key, api_key stays unset, which leaves no credential on the endpoint.
    if (key) e.api_key = app::SecretBytes::copy_of(*key);
    // embed_timeout goes to the client itself: embeddings use this client-wide limit, not a
    // per-request one.
    return std::make_shared<OpenAiCompatibleClient>(std::move(e), http, embed_timeout);
  }

  app::ChatCompletionProvider::CompleteResult complete(app::ProviderChatRequest r = chat_request(),
                                                       app::CancelFlag cancel = app::new_cancel_flag()) {
    return run(client()->complete(std::move(r), std::move(cancel)));
  }

  // Opens a stream and reads every item up to the end (at most 64).
  std::vector<app::ProviderChatStream::NextResult> stream_all(
      app::ProviderChatRequest r = chat_request(), app::CancelFlag cancel = app::new_cancel_flag()) {
    auto opened = run(client()->stream(std::move(r), std::move(cancel)));
    std::vector<app::ProviderChatStream::NextResult> items;
    if (!opened) {
      // A stream that fails to open yields one error item and nothing more.
      items.emplace_back(std::unexpected(opened.error()));
      return items;
    }
    for (int i = 0; i < 64; ++i) {
      items.push_back(run((*opened)->next()));
      // Only a success holding an empty value, the end of the stream, stops the loop. An error
      // does not, so the items read after an error are collected too, up to the cap of 64.
      if (items.back() && !*items.back()) break;
    }
    return items;
  }

  // The content of every delta, joined, and the errors' messages, each behind a "|".
  static std::string summary(const std::vector<app::ProviderChatStream::NextResult>& items) {
    std::string out;
    for (const auto& item : items) {
      if (!item) {
        // Each error adds "|" and its message, so "a|proveedor no disponible" means the delta "a"
        // followed by that error.
        out += "|" + item.error().message;
      } else if (*item) {
        // Only deltas carrying content add text; role-only deltas, finish items and usage items
        // add nothing.
        if (auto* d = std::get_if<app::StreamDelta>(&**item); d && d->content) out += *d->content;
      }
    }
    return out;
  }

  // Waits until the mock has taken `n` requests, so an answer scripted for a call that already
  // gave up is not left in the queue for the next one.
  void await_requests(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls every millisecond for up to 30s, and the assertion below fails if the mock never saw
    // `n` requests in that time.
    while (mock->requests().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(mock->requests().size(), n);
  }

  // Waits until the mock has closed every connection it served.
  void await_mock_closed() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (mock->connections_open() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(mock->connections_open(), 0U);
  }

  // The members are destroyed in reverse order: http and its pooled connections go first, then the
  // mock, and only then the io_context those connections are bound to.
  asio::io_context ioc;
  http_client::HttpClient::Options http_options;
  std::unique_ptr<MockProvider> mock;
  std::shared_ptr<http_client::HttpClient> http;
};

TEST_F(ProviderClientTest, PlainCallSendsTheExactBytesAndLogsCompletion) {
  LogCapture logs;
  // With an answer pushed, the mock serves it in place of its default.
  mock->push(MockAnswer::json(200, chat_body("qué tal")));
  auto result = complete();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->model, "served-model");
  ASSERT_EQ(result->choices.size(), 1U);
  EXPECT_EQ(result->choices[0].content, "qué tal");
  EXPECT_EQ(result->usage, (app::ProviderUsage{5, 7, 12, false}));

  const std::string body =
      R"({"model":"gpt-test","messages":[{"role":"user","content":"hola"}],"stream":false})";
  const auto requests = mock->requests();
  ASSERT_EQ(requests.size(), 1U);
  // The exact request bytes: lowercase header names in the order host, accept, authorization,
  // content-type, content-length, then the compact JSON body with "stream":false.
  EXPECT_EQ(requests[0].raw, "POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1:" +
                                 std::to_string(mock->port()) +
                                 "\r\naccept: application/json\r\nauthorization: Bearer "
                                 "sk-test\r\ncontent-type: application/json\r\ncontent-length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);

  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, "INFO");
  EXPECT_EQ(events[0].target, "kestro_providers::openai_compatible");
  EXPECT_EQ(events[0].message, "provider chat completion completed");
  EXPECT_EQ(events[0].fields.at("provider"), "mock");
  EXPECT_EQ(events[0].fields.at("model"), "gpt-test");  // the requested one
  EXPECT_EQ(events[0].fields.at("prompt_tokens"), "5");
  EXPECT_EQ(events[0].fields.at("completion_tokens"), "7");
  EXPECT_TRUE(events[0].fields.contains("latency_ms"));
  // The usage carries a total, but the completion event logs only the prompt and completion
  // counts.
  EXPECT_FALSE(events[0].fields.contains("total_tokens"));
}

// A count missing from the answer's usage is left out of the event rather than logged as zero; an
// answer without usage logs neither count.
TEST_F(ProviderClientTest, CompletionEventLeavesOutAbsentCounts) {
  LogCapture logs;
  mock->push(MockAnswer::json(
      200, R"({"model":"m","choices":[],"usage":{"prompt_tokens":3}})"));
  mock->push(MockAnswer::json(200, R"({"model":"m","choices":[]})"));
  ASSERT_TRUE(complete());
  ASSERT_TRUE(complete());
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].fields.at("prompt_tokens"), "3");
  EXPECT_FALSE(events[0].fields.contains("completion_tokens"));
  EXPECT_FALSE(events[1].fields.contains("prompt_tokens"));
  EXPECT_FALSE(events[1].fields.contains("completion_tokens"));
}

struct StatusCase {
  std::uint16_t status;
  std::string body;
  std::string message;
  ProviderErrorKind kind;
  bool retryable;
};

// Some statuses map by status alone: 400 stays BadRequest even with a model_not_found code. For
// 422 and for statuses outside the listed ranges (402, 499, 600), the body decides:
// model_not_found as error code or type gives ModelUnavailable, and anything else gives the
// unrecognised-answer Unavailable. Only 400, 401 and 403 are not retryable.
const std::vector<StatusCase> kChatStatuses = {
    {400, R"({"error":{"code":"model_not_found"}})", "el proveedor rechazo el payload",
     ProviderErrorKind::BadRequest, false},
    {401, "", "credencial del proveedor invalida", ProviderErrorKind::AuthFailed, false},
    {403, "", "credencial del proveedor invalida", ProviderErrorKind::AuthFailed, false},
    {404, "", "modelo no disponible en el proveedor", ProviderErrorKind::ModelUnavailable, true},
    {408, "", "timeout del proveedor", ProviderErrorKind::Timeout, true},
    {429, "", "proveedor limito la solicitud", ProviderErrorKind::RateLimited, true},
    {500, "", "proveedor no disponible", ProviderErrorKind::Unavailable, true},
    {503, "<html>down</html>", "proveedor no disponible", ProviderErrorKind::Unavailable, true},
    {599, "", "proveedor no disponible", ProviderErrorKind::Unavailable, true},
    {422, R"({"error":{"code":"model_not_found"}})", "modelo no disponible en el proveedor",
     ProviderErrorKind::ModelUnavailable, true},
    {422, R"({"error":{"code":7}})", "respuesta de error no reconocida del proveedor",
     ProviderErrorKind::Unavailable, true},
    {402, "", "respuesta de error no reconocida del proveedor", ProviderErrorKind::Unavailable, true},
    {499, "", "respuesta de error no reconocida del proveedor", ProviderErrorKind::Unavailable, true},
    {600, R"({"error":{"type":"model_not_found"}})", "modelo no disponible en el proveedor",
     ProviderErrorKind::ModelUnavailable, true},
};

TEST_F(ProviderClientTest, PlainErrorStatusesAreMappedAndLoggedOnce) {
  for (const auto& c : kChatStatuses) {
    SCOPED_TRACE(c.status);
    // A fresh capture per case, so each iteration must see exactly its own single WARN event.
    LogCapture logs;
    mock->push(MockAnswer::json(c.status, c.body));
    auto result = complete();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (app::ProviderError{c.message, c.retryable, c.kind}));
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, "WARN");
    EXPECT_EQ(events[0].message, "provider chat completion failed");
    EXPECT_EQ(events[0].fields.at("status"), std::to_string(c.status));
    EXPECT_EQ(events[0].fields.at("error_code"), app::provider_error_code(c.kind));
    EXPECT_EQ(events[0].fields.at("model"), "gpt-test");
  }
}

TEST_F(ProviderClientTest, StatusesBelow400AreReadAsAnswersAndRedirectsAreNotFollowed) {
  LogCapture logs;
  // 399 is below 400, so the body is parsed as a normal answer and succeeds.
  mock->push(MockAnswer::json(399, chat_body()));
  EXPECT_TRUE(complete());
  // The location header is ignored. The 307 fails only because its HTML body is not a chat answer,
  // and the 302 succeeds from its own body. The count of three shows no request went to either
  // location.
  auto redirect = MockAnswer::json(307, "<html>moved</html>");
  redirect.headers.emplace_back("location", "http://127.0.0.1:1/elsewhere");
  mock->push(redirect);
  auto followed = complete();
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error(), malformed_error("respuesta chat completion invalida"));
  auto moved = MockAnswer::json(302, chat_body("desde 302"));
  moved.headers.emplace_back("location", "/v1/other");
  mock->push(moved);
  auto served = complete();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->choices.at(0).content, "desde 302");
  EXPECT_EQ(mock->requests().size(), 3U);
  EXPECT_EQ(logs.events().size(), 2U);  // the two successes; the unreadable answer logs nothing
}

TEST_F(ProviderClientTest, UnreadableAnswersFailWithoutAnEvent) {
  LogCapture logs;
  // Each body is served with status 200 and fails at a different stage: not JSON, no model, a
  // choice without a message, then an unknown role.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<html></html>", "respuesta chat completion invalida"},
      {R"({"choices":[]})", "respuesta sin modelo"},
      {R"({"model":"m","choices":[{"index":0}]})", "choice sin message"},
      {R"({"model":"m","choices":[{"index":0,"message":{"role":"robot"}}]})",
       "role de proveedor desconocido"},
  };
  for (const auto& [body, message] : cases) {
    mock->push(MockAnswer::json(200, body));
    auto result = complete();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), malformed_error(message));
  }
  EXPECT_TRUE(logs.events().empty());
}

// Opening a stream against an error status fails at open time, with the same error a plain call
// gets for that status, and logs nothing.
TEST_F(ProviderClientTest, RefusedStreamHandshakesAreMappedLikePlainCallsWithoutEvents) {
  LogCapture logs;
  for (const auto& c : kChatStatuses) {
    SCOPED_TRACE(c.status);
    if (c.status > 599) continue;  // accepted as a stream, below
    mock->push(MockAnswer::json(c.status, c.body));
    auto items = stream_all();
    ASSERT_EQ(items.size(), 1U);
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error(), (app::ProviderError{c.message, c.retryable, c.kind}));
  }
  // 600 and 3xx are not refusals: the body is read as the event stream.
  for (std::uint16_t status : {600, 302}) {
    mock->push(MockAnswer::json(status, R"({"error":{"type":"model_not_found"}})"));
    // Neither body is in SSE form, so the whole body reads as one event lacking a data line.
    EXPECT_EQ(summary(stream_all()), "|chunk SSE sin data");
  }
  // The first loop skips only the 600 row and the second pushes two answers, so the total is the
  // table size minus one plus two.
  EXPECT_EQ(mock->requests().size(), kChatStatuses.size() + 1);
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(ProviderClientTest, StreamedCallSendsStreamTrueAndHandsOutEvents) {
  LogCapture logs;
  // Nothing is pushed, so the mock serves its default stream.
  auto items = stream_all();
  const auto requests = mock->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_NE(requests[0].raw.find("accept: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(requests[0].body.find(R"("stream":true)"), std::string::npos);
  // role, eight deltas, finish, usage, end
  ASSERT_EQ(items.size(), 12U);
  ASSERT_TRUE(items[0] && *items[0]);
  EXPECT_EQ(std::get<app::StreamDelta>(**items[0]).role, domain::MessageRole::Assistant);
  std::string word(15, 'x');
  word += ' ';
  std::string text;
  // Eight deltas of fifteen 'x' and a space each, 128 characters in all.
  for (int i = 0; i < 8; ++i) text += word;
  EXPECT_EQ(summary(items), text);
  EXPECT_EQ(std::get<app::StreamFinish>(**items[9]).finish_reason, app::FinishReason::Stop);
  EXPECT_EQ(std::get<app::ProviderUsage>(**items[10]).completion_tokens, 8U);
  EXPECT_FALSE(*items[11]);
  EXPECT_TRUE(logs.events().empty());
}

// A plain JSON answer to a streamed call is not treated as a refusal; it becomes a malformed event
// and the stream then ends.
TEST_F(ProviderClientTest, PlainJsonToAStreamedCallIsOneEventWithoutData) {
  mock->push(MockAnswer::json(200, chat_body()));
  auto items = stream_all();
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0].error(), malformed_error("chunk SSE sin data"));
  EXPECT_FALSE(*items[1]);
}

TEST_F(ProviderClientTest, CutsInsideCharactersAndSeparatorsReachTheFramingWhole) {
  const std::string text = "data: " + MockAnswer::delta_chunk("ñandú €") + "\r\n\r\ndata: " +
                           MockAnswer::delta_chunk("😀") + "\n\ndata: [DONE]\n\n";
  // "ñ" is two bytes in UTF-8, so +1 cuts inside it. +2 cuts in the middle of the CRLF pair, and
  // "😀" is four bytes, so +3 cuts inside it. +1 splits the two LFs. The last cut, at text.size(),
  // sends the rest.
  const std::size_t in_enye = text.find("ñ") + 1;
  const std::size_t in_crlf = text.find("\r\n\r\n") + 2;
  const std::size_t in_emoji = text.find("😀") + 3;
  const std::size_t in_lflf = text.find("\n\ndata: [DONE]") + 1;
  for (auto framing : {MockAnswer::Framing::Chunked, MockAnswer::Framing::Length}) {
    MockAnswer a;
    a.framing = framing;
    a.piece_delay = 5ms;
    std::size_t from = 0;
    for (std::size_t cut : {in_enye, in_crlf, in_emoji, in_lflf, text.size()}) {
      a.pieces.push_back(text.substr(from, cut - from));
      from = cut;
    }
    mock->push(a);
    auto items = stream_all();
    EXPECT_EQ(summary(items), "ñandú €😀");
    // Three items: the two deltas and the end that [DONE] produces.
    EXPECT_EQ(items.size(), 3U);
  }
}

// A byte that is never valid UTF-8 fails the stream with the unavailable error. In the second case
// the good event before the unfinished two-byte lead is still handed out first.
TEST_F(ProviderClientTest, BodiesThatAreNotUtf8BreakTheStream) {
  const std::string good = "data: " + MockAnswer::delta_chunk("a") + "\n\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data: \xff\n\n", "|proveedor no disponible"},
      {good + "\xc3", "a|proveedor no disponible"},  // a character never completed
  };
  for (const auto& [body, expected] : cases) {
    MockAnswer a;
    a.pieces = {body};
    mock->push(a);
    // Only the prefix is compared, since the items read after the error are not what this test
    // checks.
    EXPECT_EQ(summary(stream_all()).substr(0, expected.size()), expected);
  }
}

TEST_F(ProviderClientTest, TruncatedBodies) {
  auto plain = MockAnswer::json(200, chat_body());
  plain.truncated = true;
  mock->push(plain);
  auto result = complete();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), unavailable_error());

  auto streamed = MockAnswer::sse({MockAnswer::delta_chunk("a")});
  // Dropping the last piece, and with it the [DONE] line, then cutting the body, leaves the delta
  // followed by the unavailable error.
  streamed.pieces.pop_back();  // no [DONE]
  streamed.truncated = true;
  mock->push(streamed);
  auto items = stream_all();
  ASSERT_GE(items.size(), 2U);
  EXPECT_EQ(summary(items).substr(0, 26), "a|proveedor no disponible|");
}

TEST_F(ProviderClientTest, CancellationBeforeAndDuringCalls) {
  LogCapture logs;
  auto cancelled = app::new_cancel_flag();
  cancelled->store(true);
  EXPECT_EQ(complete(chat_request(), cancelled).error(), cancelled_error());
  EXPECT_EQ(stream_all(chat_request(), cancelled).at(0).error(), cancelled_error());
  // A flag already set stops both calls before any connection is opened.
  EXPECT_EQ(mock->connections_accepted(), 0U);

  // Set while the provider holds its answer: the answer arrives, the call is still cancelled,
  // and the connection is not reused.
  auto flag = app::new_cancel_flag();
  auto held = MockAnswer::json(200, chat_body());
  // hold_before 0 keeps the whole answer back until release; the canceller sets the flag only once
  // the request has arrived, then lets the answer through.
  held.hold_before = 0;
  mock->push(held);
  std::thread canceller([&] {
    while (mock->requests().empty()) std::this_thread::sleep_for(1ms);
    flag->store(true);
    mock->release();
  });
  auto during = complete(chat_request(), flag);
  canceller.join();
  EXPECT_EQ(during.error(), cancelled_error());
  EXPECT_TRUE(logs.events().empty());
  ASSERT_TRUE(complete());
  // The next call opened a second connection, so the cancelled call's connection was not returned
  // to the pool.
  EXPECT_EQ(mock->connections_accepted(), 2U);

  // After the stream opened: queued events first, then the cancellation at the next read.
  auto stream_flag = app::new_cancel_flag();
  auto opened = run(client()->stream(chat_request(), stream_flag));
  ASSERT_TRUE(opened);
  auto first = run((*opened)->next());
  ASSERT_TRUE(first && *first);
  stream_flag->store(true);
  auto next = run((*opened)->next());
  EXPECT_EQ(next.error(), cancelled_error());
}

TEST_F(ProviderClientTest, DeadlinesOfPlainCalls) {
  // Held answers come only after the call gave up, however slow the machine is.
  auto late_head = MockAnswer::json(200, chat_body());
  // The head is held until release, so the 50ms limit expires first. await_requests makes sure the
  // mock has taken that request before it is released, so the held answer goes to the abandoned
  // call.
  late_head.hold_before = 0;
  mock->push(late_head);
  EXPECT_EQ(complete(chat_request(50ms)).error(), timeout_error());
  await_requests(1);
  mock->release();

  MockAnswer stalled;
  // The first 10 bytes arrive and the rest is held, so the limit applies while the body is being
  // read, not only while waiting for the head.
  stalled.pieces = {chat_body().substr(0, 10), chat_body().substr(10)};
  stalled.hold_before = 1;
  mock->push(stalled);
  EXPECT_EQ(complete(chat_request(50ms)).error(), timeout_error());
  mock->release();

  // A total of milliseconds::max() is accepted as a limit that is never reached: the call succeeds
  // rather than failing at once.
  EXPECT_TRUE(complete(chat_request(std::chrono::milliseconds::max())));
}

TEST_F(ProviderClientTest, DeadlinesOfStreamedCalls) {
  auto late_head = MockAnswer::sse({MockAnswer::delta_chunk("a")});
  late_head.hold_before = 0;
  mock->push(late_head);
  EXPECT_EQ(stream_all(chat_request(50ms)).at(0).error(), timeout_error());
  await_requests(1);
  mock->release();

  // A gap longer than the idle limit fails, long before the total.
  auto gap = MockAnswer::sse({MockAnswer::delta_chunk("a"), MockAnswer::delta_chunk("b")});
  gap.hold_before = 1;
  mock->push(gap);
  // Total 60s, idle 1s. The second piece is held until release, which comes only after stream_all
  // returns, so the gap always outlasts the idle limit.
  auto items = stream_all(chat_request(60s, 1s));
  mock->release();
  EXPECT_EQ(summary(items).substr(0, 2), "a|");
  EXPECT_EQ(items.at(1).error(), timeout_error());

  // Pieces that keep coming within the idle limit end at the total: 64 items would take the
  // mock more than ten times the total.
  auto endless = MockAnswer::sse({MockAnswer::delta_chunk("z")});
  endless.pieces.pop_back();
  endless.endless = true;
  endless.piece_delay = 20ms;
  mock->push(endless);
  auto long_items = stream_all(chat_request(100ms, 60s));
  // The last of the items is an error, so the stream never reached its end within the 64 reads.
  ASSERT_FALSE(long_items.back());
  EXPECT_EQ(long_items.back().error(), timeout_error());
}

// A handshake that takes half the total still leaves the body a whole total of its own, so the
// body's last piece is read after the total counted from the request has passed. On the real
// clock a stalled machine can spoil a round (the body itself outlived the total); such a round
// proves nothing and runs again. A round that fails sooner than the rules allow is a fault.
TEST_F(ProviderClientTest, StreamedBodyGetsItsOwnTotalAfterTheHandshake) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTotal = std::chrono::milliseconds(2s);
  constexpr auto kHandshake = kTotal / 2;
  // A round counts as spoiled when the time since sending, less the part not charged to the body,
  // reaches the total. With a 2000ms total and a 1000ms handshake, a body timeout is spoiled only
  // after 3000ms.
  const auto spoiled = [&](Clock::time_point sent, std::chrono::milliseconds before_body) {
    return Clock::now() - sent - before_body >= kTotal;
  };
  for (int round = 0; round < 5; ++round) {
    auto slow = MockAnswer::sse({MockAnswer::delta_chunk("a"), MockAnswer::delta_chunk("b")});
    slow.head_delay = kHandshake;
    slow.hold_before = 1;
    mock->push(slow);
    const auto taken = mock->requests().size();
    const auto sent = Clock::now();
    auto opened = run(client()->stream(chat_request(kTotal, 60s), app::new_cancel_flag()));
    if (!opened) {
      await_requests(taken + 1);
      mock->release();
      ASSERT_EQ(opened.error(), timeout_error());
      ASSERT_TRUE(spoiled(sent, 0ms)) << "the handshake timed out before the total";
      continue;
    }
    // The body's clock starts no sooner than the head, which the mock delays by kHandshake.
    auto first = run((*opened)->next());
    if (!first) {
      mock->release();
      ASSERT_EQ(first.error(), timeout_error());
      ASSERT_TRUE(spoiled(sent, kHandshake)) << "the body timed out before its own total";
      continue;
    }
    ASSERT_TRUE(*first);
    // Wakes 2500ms after sending: the request's 2000ms total is over, but the body's own total
    // started no sooner than 1000ms, so about 500ms of it remains.
    std::this_thread::sleep_until(sent + kTotal + kTotal / 4);  // the request's total is over
    mock->release();
    auto second = run((*opened)->next());
    if (!second) {
      ASSERT_EQ(second.error(), timeout_error());
      ASSERT_TRUE(spoiled(sent, kHandshake)) << "the body timed out before its own total";
      continue;
    }
    ASSERT_TRUE(*second);
    auto* delta = std::get_if<app::StreamDelta>(&**second);
    ASSERT_NE(delta, nullptr);
    EXPECT_EQ(delta->content, "b");
    return;
  }
  // Reached only when all five rounds were spoiled by the machine's own delays.
  GTEST_SKIP() << "every round was slowed past the total; nothing was shown";
}

TEST_F(ProviderClientTest, SizeBounds) {
  // One byte over the bound. The connection count rising after each call shows the oversized
  // connection was not reused.
  const std::string huge(kMaxResponseBytes + 1, ' ');
  mock->push(MockAnswer::json(200, huge));
  EXPECT_EQ(complete().error(), malformed_error("respuesta del proveedor demasiado grande"));
  EXPECT_EQ(mock->connections_accepted(), 1U);
  auto chunked = MockAnswer::json(500, "");
  chunked.framing = MockAnswer::Framing::Chunked;
  // Two halves plus one byte come to the bound plus one, sent chunked under a 500 status, so the
  // bound applies to chunked error bodies as well.
  chunked.pieces = {std::string(kMaxResponseBytes / 2, ' '), std::string(kMaxResponseBytes / 2, ' '),
                    " "};
  mock->push(chunked);
  EXPECT_EQ(complete().error(), malformed_error("respuesta del proveedor demasiado grande"));
  EXPECT_EQ(mock->connections_accepted(), 2U);
  mock->push(MockAnswer::json(200, huge));
  // The embeddings call has its own wording and kind for the same oversized body.
  EXPECT_EQ(run(client()->embed({"e", {"a"}})).error(),
            (app::EmbeddingError{"embedding response too large", false,
                                 app::EmbeddingErrorKind::Malformed}));

  MockAnswer sse;
  // A single event whose data runs past 1 MiB before its separator fails on its own size.
  sse.pieces = {"data: " + std::string(512 * 1024, 'x'), std::string(512 * 1024 + 1, 'x'),
                "\n\ndata: " + MockAnswer::delta_chunk("a") + "\n\n"};
  sse.hold_before = 2;  // the separator comes only after the bound is passed
  mock->push(sse);
  auto items = stream_all();
  mock->release();
  ASSERT_EQ(items.size(), 2U) << summary(items);
  EXPECT_EQ(items[0].error(), malformed_error("evento SSE demasiado grande"));
  EXPECT_FALSE(*items[1]);
  EXPECT_EQ(mock->connections_accepted(), 4U);  // none of them was reused
}

TEST_F(ProviderClientTest, NothingIsSentForABadKeyOrUrl) {
  // Keys containing a newline, a carriage return or a zero byte are refused before any connection
  // is made.
  for (const std::string& key : {std::string("sk\n"), std::string("sk\r"), std::string("sk\0x", 4)}) {
    auto result = run(client(key)->complete(chat_request(), app::new_cancel_flag()));
    EXPECT_EQ(result.error(), unavailable_error());
  }
  const std::string port = std::to_string(mock->port());
  // Refused bases: empty, a non-http scheme, a user and password in the authority, text that is
  // not a URL, and a fragment. Both the chat and embeddings calls reject them without connecting.
  for (std::string base : {std::string(""), "ftp://127.0.0.1:" + port,
                           "http://user:pw@127.0.0.1:" + port, std::string("not a url"),
                           "http://127.0.0.1:" + port + "/v1#frag"}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(run(client("k", base)->complete(chat_request(), app::new_cancel_flag())).error(),
              unavailable_error());
    EXPECT_EQ(run(client("k", base)->embed({"e", {"a"}})).error().message,
              "embedding provider unavailable");
  }
  EXPECT_EQ(mock->connections_accepted(), 0U);
  // A failed connection to port 1 maps to the same unavailable error as a refused URL.
  EXPECT_EQ(run(client("k", "http://127.0.0.1:1")->complete(chat_request(),
                                                           app::new_cancel_flag()))
                .error(),
            unavailable_error());
}

TEST_F(ProviderClientTest, KeepAliveReuseAndItsExceptions) {
  // Three plain calls, one embedding and one stream all run over a single connection, which stays
  // idle in the pool afterwards.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(complete());
  ASSERT_TRUE(run(client()->embed({"e", {"a"}})));
  EXPECT_EQ(stream_all().size(), 12U);
  EXPECT_EQ(mock->connections_accepted(), 1U);
  EXPECT_EQ(http->idle_connections(), 1U);

  auto late = MockAnswer::json(200, chat_body());
  late.hold_before = 0;
  mock->push(late);
  EXPECT_FALSE(complete(chat_request(20ms)));  // the timed-out connection is closed
  // Waits for six requests: the three plain calls, the embedding, the stream and the call that
  // timed out.
  await_requests(6);
  mock->release();
  ASSERT_TRUE(complete());
  EXPECT_EQ(mock->connections_accepted(), 2U);

  auto announced = MockAnswer::json(200, chat_body());
  // The answer announces it will close, so the next call needs a new connection.
  announced.close_after = true;
  mock->push(announced);
  ASSERT_TRUE(complete());
  ASSERT_TRUE(complete());
  EXPECT_EQ(mock->connections_accepted(), 3U);

  auto hang_up = MockAnswer::json(200, chat_body());
  hang_up.hang_up_after = true;
  mock->push(hang_up);
  ASSERT_TRUE(complete());
  // The peer closes without announcing it. Waiting for that close to arrive lets the pool see the
  // dead connection instead of trying to reuse it.
  await_mock_closed();  // the peer's close has reached us before the reuse check
  ASSERT_TRUE(complete());
  EXPECT_EQ(mock->connections_accepted(), 4U);

  // A stream dropped before its end closes its connection.
  {
    auto opened = run(client()->stream(chat_request(), app::new_cancel_flag()));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(run((*opened)->next()));
  }
  ASSERT_TRUE(complete());
  EXPECT_EQ(mock->connections_accepted(), 5U);

  // Clearing the idle pool forces the next call onto a sixth connection.
  http->close_idle();
  EXPECT_EQ(http->idle_connections(), 0U);
  ASSERT_TRUE(complete());
  EXPECT_EQ(mock->connections_accepted(), 6U);
}

// Embeddings map statuses in their own way: 400 to 404 are rejections that are not retried, 408 is
// a timeout, 429 and the 5xx range are unavailable, and any other status is a retryable failure.
TEST_F(ProviderClientTest, EmbeddingsStatusesOrderAndCounts) {
  using K = app::EmbeddingErrorKind;
  struct Case {
    std::uint16_t status;
    app::EmbeddingError error;
  };
  const std::vector<Case> cases = {
      {400, {"embedding provider rejected request", false, K::Rejected}},
      {401, {"embedding provider rejected request", false, K::Rejected}},
      {403, {"embedding provider rejected request", false, K::Rejected}},
      {404, {"embedding provider rejected request", false, K::Rejected}},
      {408, {"embedding provider timeout", true, K::Timeout}},
      {429, {"embedding provider unavailable", true, K::Unavailable}},
      {500, {"embedding provider unavailable", true, K::Unavailable}},
      {599, {"embedding provider unavailable", true, K::Unavailable}},
      {402, {"embedding provider failed", true, K::Unavailable}},
      {422, {"embedding provider failed", true, K::Unavailable}},
      {600, {"embedding provider failed", true, K::Unavailable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    mock->push(MockAnswer::json(c.status, R"({"data":[]})"));
    EXPECT_EQ(run(client()->embed({"e", {"a"}})).error(), c.error);
  }

  mock->push(MockAnswer::json(
      200,
      R"({"data":[{"embedding":[2],"index":2},{"embedding":[9]},{"embedding":[0],"index":0},{"embedding":[8]},{"embedding":[1.5],"index":1}],"usage":{"prompt_tokens":5}})"));
  // Vectors go to the slot their index names, and entries without an index fill the remaining
  // slots in order: indices 2, 0 and 1 take slots 2, 0 and 1, then [9] takes slot 3 and [8] slot
  // 4. With no model in the answer, the requested name is reported.
  auto ordered = run(client()->embed({"requested", {"a", "b", "c", "d", "e"}}));
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->vectors,
            (std::vector<std::vector<float>>{{0}, {1.5F}, {2}, {9}, {8}}));
  EXPECT_EQ(ordered->model, "requested");
  EXPECT_EQ(ordered->usage, (app::EmbeddingUsage{5, std::nullopt, false}));
  EXPECT_EQ(mock->requests().back().body, R"({"model":"requested","input":["a","b","c","d","e"]})");

  // Two vectors for three inputs fails as a size mismatch.
  mock->push(MockAnswer::json(200, R"({"data":[{"embedding":[1]},{"embedding":[2]}],"model":""})"));
  EXPECT_EQ(run(client()->embed({"e", {"a", "b", "c"}})).error().message,
            "embedding response size mismatch");
  // Vectors of different lengths are accepted, the empty model name is kept as given, and with no
  // usage in the answer the usage is empty.
  mock->push(MockAnswer::json(200, R"({"data":[{"embedding":[1]},{"embedding":[1,2]}],"model":""})"));
  auto uneven = run(client()->embed({"e", {"a", "b"}}));
  ASSERT_TRUE(uneven);
  EXPECT_EQ(uneven->model, "");
  EXPECT_FALSE(uneven->usage);
  mock->push(MockAnswer::json(200, R"({"data":"x"})"));
  EXPECT_EQ(run(client()->embed({"e", {"a"}})).error().message, "invalid embedding response");

  const auto before = mock->requests().size();
  // The requests below are all refused before sending: a model name of only whitespace (including
  // the ideographic space), no inputs, and an input that is not UTF-8. The unchanged request count
  // confirms nothing was sent.
  EXPECT_EQ(run(client()->embed({" \t\u3000", {"a"}})).error(),
            (app::EmbeddingError{"invalid embedding request", false, K::Rejected}));
  EXPECT_EQ(run(client()->embed({"e", {}})).error().message, "invalid embedding request");
  EXPECT_EQ(run(client()->embed({"e", {"\xff"}})).error(),
            (app::EmbeddingError{"invalid embedding body", false, K::Rejected}));
  EXPECT_EQ(mock->requests().size(), before);
}

TEST_F(ProviderClientTest, EmbeddingsTimeLimitIsTheClientsOwn) {
  auto late = MockAnswer::json(200, R"({"data":[{"embedding":[1]}]})");
  late.hold_before = 0;
  mock->push(late);
  // The 50ms limit comes from the client's constructor, since the embedding request carries no
  // timeout of its own.
  auto result = run(client("k", std::nullopt, 50ms)->embed({"e", {"a"}}));
  await_requests(1);
  mock->release();
  EXPECT_EQ(result.error(), (app::EmbeddingError{"embedding provider timeout", true,
                                                 app::EmbeddingErrorKind::Timeout}));
}

class ProviderClientTlsTest : public ProviderClientTest {
 protected:
  // No plain mock is started here; each TLS test starts its own with the certificate it needs.
  void SetUp() override {}
};

TEST_F(ProviderClientTlsTest, TrustedPassesUntrustedAndWrongHostFail) {
  const auto identity = testing_support::make_test_certificate({"DNS:localhost", "IP:127.0.0.1"});
  MockProvider::Options options;
  options.tls = identity;
  http_options.system_roots = false;
  http_options.extra_root_pem = identity.certificate_pem;
  start_mock(options);
  ASSERT_TRUE(complete()) << "trusted, by address";
  const std::string by_name = "https://localhost:" + std::to_string(mock->port()) + "/v1";
  ASSERT_TRUE(run(client("k", by_name)->complete(chat_request(), app::new_cancel_flag())))
      << "trusted, by name";
  EXPECT_EQ(stream_all().size(), 12U);

  http_options = {};  // system roots only: our certificate is unknown
  start_mock(options);
  EXPECT_EQ(complete().error(), unavailable_error());

  // This certificate is trusted but names only other.example, so the call fails both by address
  // and by name for localhost.
  const auto other = testing_support::make_test_certificate({"DNS:other.example"});
  options.tls = other;
  http_options.system_roots = false;
  http_options.extra_root_pem = other.certificate_pem;
  start_mock(options);
  EXPECT_EQ(complete().error(), unavailable_error());
  const std::string other_by_name = "https://localhost:" + std::to_string(mock->port()) + "/v1";
  EXPECT_EQ(run(client("k", other_by_name)->complete(chat_request(), app::new_cancel_flag())).error(),
            unavailable_error());
}

}  // namespace
}  // namespace openai_client_test
}  // namespace kestro::providers::openai
