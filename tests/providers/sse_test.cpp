/*
 * Tests the SSE chat stream by feeding a fake body source pieces of text and turning each item the
 * stream returns into a short string for comparison. A table of framing cases is run three ways:
 * whole, split into two pieces at every byte, and one byte per piece. All three must give the same
 * items. Further tests check how piece boundaries interact with failing events, `[DONE]` and the
 * event size bound. Others check how `next()` orders buffered events against cancellation, the
 * total timeout (using an injected clock) and source errors.
 */
#include "providers/openai_compatible/sse.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "providers/openai_compatible/provider_errors.hpp"
#include "support/run_blocking.hpp"

namespace kestro::providers::openai {
namespace sse_test {
namespace {

using testing_support::run_blocking;
using Piece = SseBodySource::Piece;

// Hands out the given pieces, then the end; `on_read` runs before each answer.
class FakeBody final : public SseBodySource {
 public:
  // `on_read` defaults to an empty function, and then no hook runs.
  explicit FakeBody(std::deque<Piece> pieces, std::function<void()> on_read = {})
      : pieces_(std::move(pieces)), on_read_(std::move(on_read)) {}
  // The timeout argument is ignored. Once the deque is empty, every call returns `std::nullopt`,
  // which is the end of the body.
  app::Awaitable<Piece> next_piece(std::chrono::milliseconds) override {
    // Every call is counted before the hook and before the empty check, so a read that only yields
    // the end still counts.
    ++reads;
    if (on_read_) on_read_();
    if (pieces_.empty()) co_return std::nullopt;
    auto p = std::move(pieces_.front());
    pieces_.pop_front();
    co_return p;
  }
  // Lets tests check how many times the stream pulled from the body, for example that it stops
  // reading after cancellation.
  int reads = 0;

 private:
  std::deque<Piece> pieces_;
  std::function<void()> on_read_;
};

// Absent values become "-" here and in the two helpers below, so items compare as plain text.
std::string role_text(const std::optional<domain::MessageRole>& r) {
  return r ? std::string(r->text()) : "-";
}
std::string finish_text(const std::optional<app::FinishReason>& f) {
  if (!f) return "-";
  switch (*f) {
    case app::FinishReason::Stop: return "stop";
    case app::FinishReason::Length: return "length";
    case app::FinishReason::ContentFilter: return "content_filter";
    case app::FinishReason::ToolCalls: return "tool_calls";
    case app::FinishReason::Other: return "other";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}
std::string count_text(const std::optional<std::uint32_t>& n) {
  return n ? std::to_string(*n) : "-";
}

// One item as text: "delta 0 assistant hola", "finish 0 stop", "usage 1 2 -", "error <msg>",
// "end".
std::string describe(const app::ProviderChatStream::NextResult& item) {
  // The outer error is checked first, then an empty optional for the end, and only then is the
  // event variant visited.
  if (!item) return "error " + item.error().message;
  if (!*item) return "end";
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, app::StreamDelta>) {
          return "delta " + std::to_string(e.index) + " " + role_text(e.role) + " " +
                 (e.content ? *e.content : "-");
        } else if constexpr (std::is_same_v<T, app::StreamFinish>) {
          return "finish " + std::to_string(e.index) + " " + finish_text(e.finish_reason);
        } else {
          return "usage " + count_text(e.prompt_tokens) + " " + count_text(e.completion_tokens) +
                 " " + count_text(e.total_tokens);
        }
      },
      **item);
}

// Stops after the first "end" but not on errors, so errors are recorded and reading goes on. The
// 64-call cap turns a stream that never ends into a failed comparison instead of a hang.
boost::asio::awaitable<std::vector<std::string>> drain(app::ProviderChatStream& stream) {
  std::vector<std::string> items;
  for (int i = 0; i < 64; ++i) {
    auto item = co_await stream.next();
    items.push_back(describe(item));
    if (items.back() == "end") break;
  }
  co_return items;
}

// Each string becomes one piece. Both durations are an hour, so no timeout fires, and the stream
// reads the default clock.
std::vector<std::string> run_pieces(std::vector<std::string> pieces) {
  std::deque<Piece> queue;
  for (auto& p : pieces) queue.emplace_back(std::move(p));
  SseChatStream stream(std::make_unique<FakeBody>(std::move(queue)), app::new_cancel_flag(),
                       std::chrono::hours(1), std::chrono::hours(1));
  return run_blocking(drain(stream));
}

// Builds a chunk with one choice at index 0 that carries only content. The text is pasted without
// escaping, so it must not contain quotes or backslashes.
std::string delta(std::string_view content) {
  return R"({"choices":[{"index":0,"delta":{"content":")" + std::string(content) + R"("}}]})";
}

// `name` becomes the test name, `body` is the raw stream text, and `items` are the expected
// described items.
struct FramingCase {
  std::string name;
  std::string body;
  std::vector<std::string> items;
};

// Rules these rows pin down: each `data` line is its own event; lone CRs do not separate events;
// an event without `data` or with a bad payload yields an error and parsing continues; only the
// first choice is used; an unknown finish reason maps to other; usage follows the choice's delta
// and finish. With usage present, an empty choice or an empty choices list yields only the usage
// item. Without usage, an empty delta gives a finish with no reason.
const std::vector<FramingCase> kFramingCases = {
    {"LineFeeds", "data: " + delta("a") + "\n\ndata: " + delta("b") + "\n\n",
     {"delta 0 - a", "delta 0 - b", "end"}},
    {"CarriageReturns", "data: " + delta("a") + "\r\n\r\ndata: " + delta("b") + "\r\n\r\n",
     {"delta 0 - a", "delta 0 - b", "end"}},
    {"EarlierSeparatorWins", "data: " + delta("a") + "\r\n\r\ndata: " + delta("b") + "\n\n",
     {"delta 0 - a", "delta 0 - b", "end"}},
    {"NoSpaceAfterColonAndDone", "data:" + delta("a") + "\n\ndata:[DONE]\n\n",
     {"delta 0 - a", "end"}},
    {"DoneWithSpace", "data: " + delta("a") + "\n\ndata: [DONE]\n\n", {"delta 0 - a", "end"}},
    {"OtherFieldsSkipped", "event: x\nid: 7\nretry: 5\n: note\ndata: " + delta("a") + "\n\n",
     {"delta 0 - a", "end"}},
    {"CommentOnlyEventHasNoData", ": ping\n\ndata: " + delta("a") + "\n\n",
     {"error chunk SSE sin data", "delta 0 - a", "end"}},
    {"BlankEventsSkipped", "\n\n\n\ndata: " + delta("a") + "\n\n", {"delta 0 - a", "end"}},
    {"LastEventWithoutSeparator", "data: " + delta("a") + "\n\ndata: " + delta("b"),
     {"delta 0 - a", "delta 0 - b", "end"}},
    {"OnlyWhiteSpaceLeft", "data: " + delta("a") + "\n\n \t\n", {"delta 0 - a", "end"}},
    {"LoneCarriageReturnsDoNotSeparate", "data: " + delta("a") + "\r\rdata: " + delta("b") + "\n\n",
     {"error chunk SSE invalido", "end"}},
    {"LineFeedThenCrLfDoesNotSeparate", "data: " + delta("a") + "\n\r\ndata: " + delta("b") + "\n\n",
     {"delta 0 - a", "delta 0 - b", "end"}},
    {"TwoDataLinesTwoEvents", "data: " + delta("a") + "\ndata: " + delta("b") + "\n\n",
     {"delta 0 - a", "delta 0 - b", "end"}},
    {"ChunkSplitOverTwoLines", "data: {\"choices\":\ndata: []}\n\n",
     {"error chunk SSE invalido", "end"}},
    {"EmptyPayload", "data:\n\n", {"error chunk SSE invalido", "end"}},
    {"DataInUpperCaseIsNotData", "DATA: " + delta("a") + "\n\n", {"error chunk SSE sin data", "end"}},
    {"MultiByteText", "data: " + delta("ñ€😀") + "\n\n", {"delta 0 - ñ€😀", "end"}},
    {"RoleAndContent",
     R"(data: {"choices":[{"index":2,"delta":{"role":"assistant","content":""}}]})" "\n\n",
     {"delta 2 assistant ", "end"}},
    {"ContentThenFinishOfOneChunk",
     R"(data: {"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})" "\n\n"
     R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n"
     R"(data: {"choices":[{"index":1,"delta":{}}]})" "\n\n"
     R"(data: {"choices":[{"index":1,"finish_reason":"weird"}]})" "\n\n",
     {"delta 0 - x", "finish 0 stop", "finish 0 stop", "finish 1 -", "finish 1 other", "end"}},
    {"UsageComesAfterTheChoicesTextAndFinish",
     R"(data: {"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"total_tokens":9}})" "\n\n",
     {"delta 0 - x", "finish 0 stop", "usage 3 - 9", "end"}},
    {"UsageInEveryChunk",
     "data: " R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}],"usage":{"prompt_tokens":3,"completion_tokens":0}})" "\n\n"
     "data: " R"({"choices":[{"index":0,"delta":{"content":"a"}}],"usage":{"prompt_tokens":3,"completion_tokens":1}})" "\n\n"
     "data: " R"({"choices":[{"index":0,"delta":{"content":"b"}}],"usage":{"prompt_tokens":3,"completion_tokens":2}})" "\n\n"
     "data: " R"({"choices":[{"index":0,"delta":{},"finish_reason":"length"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})" "\n\n"
     "data: [DONE]\n\n",
     {"delta 0 assistant ", "usage 3 0 -", "delta 0 - a", "usage 3 1 -", "delta 0 - b",
      "usage 3 2 -", "finish 0 length", "usage 3 2 5", "end"}},
    {"UsageBesideAChoiceWithNothingOrNoChoices",
     R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":null}],"usage":{"prompt_tokens":1}})" "\n\n"
     R"(data: {"choices":[],"usage":{"prompt_tokens":2}})" "\n\n",
     {"usage 1 - -", "usage 2 - -", "end"}},
    {"UsageBesideAnUnknownRole",
     R"(data: {"choices":[{"index":0,"delta":{"role":"bot"}}],"usage":{"prompt_tokens":1}})" "\n\n",
     {"error role de proveedor desconocido", "end"}},
    {"FirstChoiceOnly",
     R"(data: {"choices":[{"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"content":"b"}}]})" "\n\n",
     {"delta 0 - a", "end"}},
    {"NoChoices", R"(data: {"choices":[]})" "\n\n", {"error chunk SSE sin choices", "end"}},
    {"UnknownRole", R"(data: {"choices":[{"index":0,"delta":{"role":"bot"}}]})" "\n\n",
     {"error role de proveedor desconocido", "end"}},
    {"FailedEventLeavesTheRest", "data: nope\n\ndata: " + delta("a") + "\n\ndata: " + delta("b") + "\n\n",
     {"error chunk SSE invalido", "delta 0 - a", "delta 0 - b", "end"}},
    {"PlainJsonToAStream", R"({"model":"m","choices":[]})", {"error chunk SSE sin data", "end"}},
    {"EmptyBody", "", {"end"}},
};

// Value-parameterized fixture; each row of the table is one instance.
class SseFraming : public testing::TestWithParam<FramingCase> {};

// Splitting must never change the result, because the framer has to carry partial lines and events
// across pieces.
TEST_P(SseFraming, SameItemsWholeCutAtEveryByteAndByteByByte) {
  const auto& c = GetParam();
  EXPECT_EQ(run_pieces({c.body}), c.items) << "whole";
  // Cuts run from 1 to size minus 1, so both pieces are non-empty. An empty body skips this loop.
  for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
    EXPECT_EQ(run_pieces({c.body.substr(0, cut), c.body.substr(cut)}), c.items) << "cut " << cut;
  }
  std::vector<std::string> bytes;
  for (char ch : c.body) bytes.emplace_back(1, ch);
  EXPECT_EQ(run_pieces(bytes), c.items) << "byte by byte";
}

// The row name is used as the test name, so names must be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(All, SseFraming, testing::ValuesIn(kFramingCases),
                         [](const auto& info) { return info.param.name; });

// Whole, the failing event also discards "a", which was framed earlier from the same piece. Split
// just before "nope", "a" was already delivered from the first piece.
TEST(SseFramingPieces, AFailingEventDropsTheEventsCutBeforeItFromTheSamePiece) {
  const std::string body = "data: " + delta("a") + "\n\ndata: nope\n\ndata: " + delta("b") + "\n\n";
  EXPECT_EQ(run_pieces({body}),
            (std::vector<std::string>{"error chunk SSE invalido", "delta 0 - b", "end"}));
  const std::size_t second = body.find("data: nope");
  EXPECT_EQ(run_pieces({body.substr(0, second), body.substr(second)}),
            (std::vector<std::string>{"delta 0 - a", "error chunk SSE invalido", "delta 0 - b",
                                      "end"}));
}

// `[DONE]` does not drop events already in the same piece, so "b" still comes out. Split right
// after it, the second piece is never read and "b" is lost.
TEST(SseFramingPieces, EventsAfterDoneInTheSamePieceAreKeptLaterOnesAreNotRead) {
  const std::string body = "data: " + delta("a") + "\n\ndata: [DONE]\n\ndata: " + delta("b") + "\n\n";
  EXPECT_EQ(run_pieces({body}),
            (std::vector<std::string>{"delta 0 - a", "delta 0 - b", "end"}));
  const std::size_t after_done = body.find("data: " + delta("b"));
  EXPECT_EQ(run_pieces({body.substr(0, after_done), body.substr(after_done)}),
            (std::vector<std::string>{"delta 0 - a", "end"}));
}

// Five quarters of the bound land in the buffer before any separator, so the stream reports the
// size error and ends, and the event after it is never delivered.
TEST(SseFramingPieces, OversizeEventEndsTheStream) {
  const std::string big(SseFramer::kMaxEventBytes / 4, 'x');
  // Just under the bound in four pieces is still one event.
  std::string under = "data: " + delta(std::string(SseFramer::kMaxEventBytes - 100, 'y'));
  // The y run is 100 bytes short of the bound, and `delta` plus "data: " add 54 bytes, so the
  // event stays below the bound. Only the first ten characters of the first item are checked.
  EXPECT_EQ(run_pieces({under.substr(0, 10), under.substr(10), "\n\n"}).front().substr(0, 10),
            "delta 0 - ");
  EXPECT_EQ(run_pieces({"data: ", big, big, big, big, big, "\n\ndata: " + delta("a") + "\n\n"}),
            (std::vector<std::string>{"error evento SSE demasiado grande", "end"}));
}

TEST(SseFramingPieces, ManyPiecesOfOneLargeEventStayLinear) {
  // 64 KiB in 1-byte pieces would be quadratic if each piece rescanned the whole buffer.
  std::string content(64 * 1024, 'z');
  std::string body = "data: " + delta(content) + "\n\n";
  std::deque<Piece> queue;
  for (char ch : body) queue.emplace_back(std::string(1, ch));
  SseChatStream stream(std::make_unique<FakeBody>(std::move(queue)), app::new_cancel_flag(),
                       std::chrono::hours(1), std::chrono::hours(1));
  auto items = run_blocking(drain(stream));
  // Exactly the one delta and the end.
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0], "delta 0 - " + content);
}

// Starts at 1000 seconds so tests can move it backwards. `fn` captures `this`, so the clock must
// outlive the stream, and tests change `now` between calls.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  MonotonicNow fn() {
    return [this] { return now; };
  }
};

// The first piece holds two events. After cancelling, the buffered "b" is still returned, then
// cancellation repeats. One read shows the second piece was never pulled.
TEST(SseNextItem, PendingEventsComeBeforeCancellationAndTimeout) {
  const std::string two = "data: " + delta("a") + "\n\ndata: " + delta("b") + "\n\n";
  {
    auto cancel = app::new_cancel_flag();
    auto body = std::make_unique<FakeBody>(std::deque<Piece>{two, two});
    auto* raw = body.get();
    SseChatStream stream(std::move(body), cancel, std::chrono::hours(1), std::chrono::hours(1));
    EXPECT_EQ(describe(run_blocking(stream.next())), "delta 0 - a");
    cancel->store(true);
    EXPECT_EQ(describe(run_blocking(stream.next())), "delta 0 - b");
    EXPECT_EQ(describe(run_blocking(stream.next())), "error solicitud al proveedor cancelada");
    EXPECT_EQ(describe(run_blocking(stream.next())), "error solicitud al proveedor cancelada");
    EXPECT_EQ(raw->reads, 1);
  }
  {
    FakeClock clock;
    auto body = std::make_unique<FakeBody>(std::deque<Piece>{two, two});
    // The ten seconds in the first duration position is the budget the timeout tests advance
    // against.
    SseChatStream stream(std::move(body), app::new_cancel_flag(), std::chrono::seconds(10),
                         std::chrono::hours(1), clock.fn());
    EXPECT_EQ(describe(run_blocking(stream.next())), "delta 0 - a");
    clock.now += std::chrono::seconds(10);  // exactly the total: step 4 uses "at least"
    EXPECT_EQ(describe(run_blocking(stream.next())), "delta 0 - b");
    EXPECT_EQ(describe(run_blocking(stream.next())), "error timeout del proveedor");
  }
}

// The hook advances 5 s on the first read and 6 s on the second, 11 s in total against a 10 s
// budget. So piece "b" arrives late, is dropped, and a timeout is reported.
TEST(SseNextItem, APieceArrivingAfterTheTotalIsDiscarded) {
  FakeClock clock;
  int reads = 0;
  auto body = std::make_unique<FakeBody>(
      std::deque<Piece>{"data: " + delta("a") + "\n\n", "data: " + delta("b") + "\n\n"},
      [&] { clock.now += ++reads == 1 ? std::chrono::seconds(5) : std::chrono::seconds(6); });
  SseChatStream stream(std::move(body), app::new_cancel_flag(), std::chrono::seconds(10),
                       std::chrono::hours(1), clock.fn());
  EXPECT_EQ(describe(run_blocking(stream.next())), "delta 0 - a");
  EXPECT_EQ(describe(run_blocking(stream.next())), "error timeout del proveedor");
  EXPECT_EQ(reads, 2);
  // Once timed out, the stream neither reads again nor changes its answer.
  EXPECT_EQ(describe(run_blocking(stream.next())), "error timeout del proveedor");
  EXPECT_EQ(reads, 2);
}

// With a zero budget and the clock moved 5 s back, elapsed time counts as zero, and zero already
// reaches the budget, so the first call times out.
TEST(SseNextItem, AClockReadingBeforeTheStartCountsAsNoTimeElapsed) {
  FakeClock clock;
  auto body = std::make_unique<FakeBody>(std::deque<Piece>{"data: " + delta("a") + "\n\n"});
  SseChatStream stream(std::move(body), app::new_cancel_flag(), std::chrono::seconds(0),
                       std::chrono::hours(1), clock.fn());
  clock.now -= std::chrono::seconds(5);
  EXPECT_EQ(describe(run_blocking(stream.next())), "error timeout del proveedor");
}

// The source error becomes one error item, and the next read still delivers the data that follows.
TEST(SseNextItem, SourceErrorsPassThroughAndDoNotEndTheStream) {
  auto body = std::make_unique<FakeBody>(std::deque<Piece>{
      std::unexpected(unavailable_error()), std::string("data: " + delta("a") + "\n\n")});
  SseChatStream stream(std::move(body), app::new_cancel_flag(), std::chrono::hours(1),
                       std::chrono::hours(1));
  EXPECT_EQ(run_blocking(drain(stream)),
            (std::vector<std::string>{"error proveedor no disponible", "delta 0 - a", "end"}));
  // After the end, further calls keep returning the end.
  EXPECT_EQ(describe(run_blocking(stream.next())), "end");
}

}  // namespace
}  // namespace sse_test
}  // namespace kestro::providers::openai
