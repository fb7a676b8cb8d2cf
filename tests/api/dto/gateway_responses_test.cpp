/*
 * Pins the exact bytes that the gateway's chat and embedding response DTOs, stream events and
 * provider error codes serialize to. Each ResponseCase pairs a name with a lambda that builds a
 * DTO and hands it to written. The parameterized suite then compares that text byte for byte with
 * the expected JSON, which fixes member order, omitted optionals and null rendering. The stream
 * tests compare whole server-sent-event frames and check how encode_stream_event fills a
 * caller-held usage slot. A table test ties each provider error kind's enum position to its public
 * code.
 */
#include "api/dto/gateway_responses.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/json/sse.hpp"
#include "response_case.hpp"

namespace kestro::api {
namespace gateway_responses_test {
namespace {

using namespace std::chrono_literals;
using domain::MessageRole;
using dto_testing::at;
using dto_testing::id;
using dto_testing::ResponseCase;
using dto_testing::written;

// Shared ids, so every source built here expects the same document_id and chunk_id text.
constexpr std::string_view kDoc = "doc_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kChunk = "chk_234567abcdefghijklmnopqrst";
// Used to show that a non-finite score is written as JSON null, never as a bare NaN token.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a source with the shared ids. A nullopt title drops the "title" key entirely instead of
// writing null, and NaN or infinite scores are written as null.
ChatSourceDto source(std::optional<std::string> title, float score) {
  return {std::string(kDoc), std::string(kChunk), std::move(title), score};
}

// Each entry is a test name, a builder run lazily at test time, and the exact expected text. Two
// embedding cases below show that an absent provider or usage removes the key, while a usage with
// no counts still writes "estimated":false.
const std::vector<ResponseCase> kGatewayCases = {
    {"ChatEveryMember",
     [] {
       return written(ChatCompletionResponseDto{
           .id = completion_id("chatcmpl-abc", "req-1"),
           .request_id = "req-1",
           .created = at(120ms),
           .model = "gpt-x",
           .choices = {{0,
                        {MessageRole::Assistant, "Hola \"mundo\"\n\tñ/\x1b"},
                        FinishReason::Stop},
                       {1, {MessageRole::Tool, ""}, FinishReason::ContentFilter}},
           .usage = ChatUsageDto{12, 30, 42, false},
           .sources = std::vector{source("Manual", 0.5f), source(std::nullopt, 0.1f)}});
     },
     R"({"id":"chatcmpl-abc","request_id":"req-1","object":"chat.completion","created":"2026-05-22T08:30:00.12Z","model":"gpt-x","choices":[{"index":0,"message":{"role":"assistant","content":"Hola \"mundo\"\n\tñ/\u001b"},"finish_reason":"stop"},{"index":1,"message":{"role":"tool","content":""},"finish_reason":"content_filter"}],"usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42,"estimated":false},"sources":[{"document_id":"doc_abcdefghijklmnopqrstuvwxyz","chunk_id":"chk_234567abcdefghijklmnopqrst","title":"Manual","score":0.5},{"document_id":"doc_abcdefghijklmnopqrstuvwxyz","chunk_id":"chk_234567abcdefghijklmnopqrst","score":0.1}]})"},
    {"ChatWithoutUsageOrSourcesClosesAfterChoices",
     [] {
       // With no explicit id, completion_id falls back to "chatcmpl_" plus the request id. An
       // index of 4294967295 is written in full. A nullopt finish_reason drops the key, unlike the
       // stream events below, which write null. With no usage and no sources, both keys are
       // omitted, so the object closes right after choices.
       return written(ChatCompletionResponseDto{
           .id = completion_id(std::nullopt, "req-1"),
           .request_id = "req-1",
           .created = at(),
           .model = "m",
           .choices = {{4294967295u, {MessageRole::Assistant, "x"}, std::nullopt}}});
     },
     R"({"id":"chatcmpl_req-1","request_id":"req-1","object":"chat.completion","created":"2026-05-22T08:30:00Z","model":"m","choices":[{"index":4294967295,"message":{"role":"assistant","content":"x"}}]})"},
    {"ChatNoChoicesEmptySourcesAndOnlyTheEstimateFlag",
     [] {
       // No choices still writes "choices":[]. A usage with only the flag set writes just
       // "estimated". An empty but present sources vector writes "sources":[], so
       // present-and-empty differs from absent. A 1us offset needs all six fraction digits.
       return written(ChatCompletionResponseDto{.id = "c",
                                                .request_id = "r",
                                                .created = at(1us),
                                                .model = "m",
                                                .usage = ChatUsageDto{.estimated = true},
                                                .sources = std::vector<ChatSourceDto>{}});
     },
     R"({"id":"c","request_id":"r","object":"chat.completion","created":"2026-05-22T08:30:00.000001Z","model":"m","choices":[],"usage":{"estimated":true},"sources":[]})"},
    {"SourceWithNonFiniteScore", [] { return written(source(std::nullopt, kNaN)); },
     R"({"document_id":"doc_abcdefghijklmnopqrstuvwxyz","chunk_id":"chk_234567abcdefghijklmnopqrst","score":null})"},
    {"SourceWithInfiniteScore",
     [] { return written(source("t", std::numeric_limits<float>::infinity())); },
     R"({"document_id":"doc_abcdefghijklmnopqrstuvwxyz","chunk_id":"chk_234567abcdefghijklmnopqrst","title":"t","score":null})"},

    {"EmbeddingsEveryMember",
     [] {
       // 0.0f is written as 0, and the largest float is written in shortest round-trip form with a
       // signed exponent, 3.4028235e+38. An empty embedding writes []. The "object" constants
       // "list" and "embedding" come from the writer, not from the DTO members.
       return written(EmbeddingResponseDto{
           .data = {{.index = 0, .embedding = {0.1f, -2.5f, 0.0f, 3.4028235e38f}},
                    {.index = embedding_index(1), .embedding = {}}},
           .model = "text-embedding-x",
           .provider = "prov_abc",
           .usage = EmbeddingUsageDto{7, 9, true}});
     },
     R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.1,-2.5,0,3.4028235e+38]},{"object":"embedding","index":1,"embedding":[]}],"model":"text-embedding-x","provider":"prov_abc","usage":{"input_tokens":7,"total_tokens":9,"estimated":true}})"},
    {"EmbeddingsWithoutProviderOrUsage", [] { return written(EmbeddingResponseDto{.model = "m"}); },
     R"({"object":"list","data":[],"model":"m"})"},
    {"EmbeddingsUsageWithoutCounts",
     [] { return written(EmbeddingResponseDto{.model = "m", .usage = EmbeddingUsageDto{}}); },
     R"({"object":"list","data":[],"model":"m","usage":{"estimated":false}})"},
};

// Empty fixture; it exists only so TEST_P can receive ResponseCase parameters.
class GatewayResponses : public testing::TestWithParam<ResponseCase> {};
TEST_P(GatewayResponses, WritesExactBytes) { EXPECT_EQ(GetParam().write(), GetParam().expected); }
// gtest takes the case name as the test name, so names must stay unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, GatewayResponses, testing::ValuesIn(kGatewayCases),
                         [](const auto& info) { return info.param.name; });

// The event text is encoded while the case vector is built, before any case runs.
struct EventCase {
  std::string name;
  std::string event;
  std::string expected;
};

// Every frame is an "event: <name>" line, one "data:" line and a blank line that ends the frame.
// Unlike the REST bodies, delta and completed events always carry every key and write null for
// absent values. Line breaks in content stay escaped inside the JSON, because a raw newline would
// start a new SSE line and split the data. The fixed error events carry preset messages,
// output_blocked_event takes its code from its argument, and the done frame has no event line.
TEST(ChatStreamEvents, NameDataLineAndEmptyLine) {
  const std::vector<EventCase> cases = {
      {"DeltaWithRoleAndContent",
       message_delta_event({0, "[REDACTED:email]", MessageRole::Assistant}),
       "event: message.delta\n"
       R"(data: {"choice_index":0,"content":"[REDACTED:email]","role":"assistant"})"
       "\n\n"},
      {"DeltaWithOnlyARole", message_delta_event({1, std::nullopt, MessageRole::Assistant}),
       "event: message.delta\n"
       R"(data: {"choice_index":1,"content":null,"role":"assistant"})"
       "\n\n"},
      {"DeltaWithNeither", message_delta_event({4294967295u, std::nullopt, std::nullopt}),
       "event: message.delta\n"
       R"(data: {"choice_index":4294967295,"content":null,"role":null})"
       "\n\n"},
      {"DeltaLineBreaksStayOnOneDataLine",
       message_delta_event({0, "a\nb\r\n\"c\"\\", std::nullopt}),
       "event: message.delta\n"
       R"(data: {"choice_index":0,"content":"a\nb\r\n\"c\"\\","role":null})"
       "\n\n"},
      {"CompletedWithReason", message_completed_event({0, FinishReason::Stop}),
       "event: message.completed\n"
       R"(data: {"choice_index":0,"finish_reason":"stop"})"
       "\n\n"},
      {"CompletedOther", message_completed_event({2, FinishReason::Other}),
       "event: message.completed\n"
       R"(data: {"choice_index":2,"finish_reason":"other"})"
       "\n\n"},
      {"CompletedWithoutReasonIsNull", message_completed_event({0, std::nullopt}),
       "event: message.completed\n"
       R"(data: {"choice_index":0,"finish_reason":null})"
       "\n\n"},
      {"UsageAllCounts", usage_completed_event({12, 30, 42, false}),
       "event: usage.completed\n"
       R"(data: {"prompt_tokens":12,"completion_tokens":30,"total_tokens":42,"estimated":false})"
       "\n\n"},
      {"UsageOnlyTotal", usage_completed_event({std::nullopt, std::nullopt, 42, false}),
       "event: usage.completed\n"
       R"(data: {"total_tokens":42,"estimated":false})"
       "\n\n"},
      {"UsageNoCounts", usage_completed_event({.estimated = true}),
       "event: usage.completed\n"
       R"(data: {"estimated":true})"
       "\n\n"},
      {"ProviderFailureKeepsItsMessage",
       provider_failure_event({"timeout del proveedor", true, app::ProviderErrorKind::Timeout}),
       "event: error\n"
       R"(data: {"code":"PROVIDER_TIMEOUT","message":"timeout del proveedor"})"
       "\n\n"},
      {"MaxCostExceeded", max_cost_exceeded_event(),
       "event: error\n"
       R"(data: {"code":"MAX_COST_EXCEEDED","message":"El costo real de la request excedió max_cost_usd."})"
       "\n\n"},
      {"UsageAccountingFailed", usage_accounting_failed_event(),
       "event: error\n"
       R"(data: {"code":"USAGE_ACCOUNTING_FAILED","message":"No se pudo registrar el uso y costo de la request."})"
       "\n\n"},
      {"IdempotencyUnavailable", idempotency_unavailable_event(),
       "event: error\n"
       R"(data: {"code":"SERVICE_UNAVAILABLE","message":"Idempotencia no disponible."})"
       "\n\n"},
      {"OutputBlocked", output_blocked_event("OUTPUT_POLICY_BLOCKED"),
       "event: error\n"
       R"(data: {"code":"OUTPUT_POLICY_BLOCKED","message":"La política LLM bloqueó la salida del modelo."})"
       "\n\n"},
      {"Done", json::sse_done_event(), "data: [DONE]\n\n"},
  };
  // All cases share one TEST, so SCOPED_TRACE tags each failure with its case name.
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event, c.expected);
  }
}

// The provider's events as the stream sends them; a usage report also fills the caller's slot,
// the later one replacing the earlier.
TEST(ChatStreamEvents, EncodesProviderEventsAndKeepsTheLastUsage) {
  // Starts empty; only ProviderUsage events write to it.
  std::optional<ChatUsageDto> last;
  EXPECT_EQ(encode_stream_event(app::StreamDelta{0, MessageRole::Assistant, "hola"}, last),
            "event: message.delta\n"
            R"(data: {"choice_index":0,"content":"hola","role":"assistant"})"
            "\n\n");
  // app::FinishReason values map to the same wire text as the DTO's FinishReason.
  EXPECT_EQ(encode_stream_event(app::StreamFinish{1, app::FinishReason::ContentFilter}, last),
            "event: message.completed\n"
            R"(data: {"choice_index":1,"finish_reason":"content_filter"})"
            "\n\n");
  EXPECT_EQ(encode_stream_event(app::StreamFinish{0, std::nullopt}, last),
            "event: message.completed\n"
            R"(data: {"choice_index":0,"finish_reason":null})"
            "\n\n");
  // Delta and finish events leave the usage slot untouched.
  EXPECT_FALSE(last.has_value());
  EXPECT_EQ(encode_stream_event(app::ProviderUsage{12, 30, 42, false}, last),
            "event: usage.completed\n"
            R"(data: {"prompt_tokens":12,"completion_tokens":30,"total_tokens":42,"estimated":false})"
            "\n\n");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->total_tokens, 42u);
  // The second report replaces the whole stored value rather than merging: prompt_tokens returns
  // to nullopt even though the first report had 12.
  EXPECT_EQ(encode_stream_event(app::ProviderUsage{std::nullopt, std::nullopt, 7, true}, last),
            "event: usage.completed\n"
            R"(data: {"total_tokens":7,"estimated":true})"
            "\n\n");
  EXPECT_EQ(last->prompt_tokens, std::nullopt);
  EXPECT_EQ(last->total_tokens, 7u);
  EXPECT_TRUE(last->estimated);
}

TEST(ChatStreamEvents, ProviderFailureCodeByKind) {
  using Kind = app::ProviderErrorKind;
  // Rows are in enum order. InvalidResponse shares PROVIDER_BAD_REQUEST and Cancelled shares
  // STREAM_INTERRUPTED, so a code does not identify a single kind.
  const std::vector<std::pair<Kind, std::string_view>> table = {
      {Kind::AuthFailed, "PROVIDER_AUTH_FAILED"},
      {Kind::RateLimited, "PROVIDER_RATE_LIMITED"},
      {Kind::Timeout, "PROVIDER_TIMEOUT"},
      {Kind::Unavailable, "PROVIDER_UNAVAILABLE"},
      {Kind::CircuitOpen, "PROVIDER_CIRCUIT_OPEN"},
      {Kind::BadRequest, "PROVIDER_BAD_REQUEST"},
      {Kind::ModelUnavailable, "MODEL_UNAVAILABLE"},
      {Kind::StreamInterrupted, "STREAM_INTERRUPTED"},
      {Kind::InvalidResponse, "PROVIDER_BAD_REQUEST"},
      {Kind::Cancelled, "STREAM_INTERRUPTED"},
  };
  // Together with the index check below, the count pins kinds 0 through 9 in order, so a dropped
  // or reordered row fails here.
  ASSERT_EQ(table.size(), 10u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<std::size_t>(table[i].first), i);  // the kind numbers clients see
    EXPECT_EQ(provider_failure_code(table[i].first), table[i].second);
    // A plain answer to the same failure carries the same code.
    EXPECT_EQ(provider_error_to_api_error({"m", false, table[i].first}).code, table[i].second);
  }
}

// embedding_index narrows a size_t to 32 bits by saturating. Values up to 4294967295 pass through
// unchanged, and anything larger clamps to 4294967295.
TEST(EmbeddingIndex, HeldAtTheLargest32BitValue) {
  EXPECT_EQ(embedding_index(0), 0u);
  EXPECT_EQ(embedding_index(4294967294u), 4294967294u);
  EXPECT_EQ(embedding_index(4294967295u), 4294967295u);
  // 2^40 would truncate to 0 under a plain cast. Here it clamps to the maximum instead.
  EXPECT_EQ(embedding_index(std::size_t{1} << 40), 4294967295u);
}

}  // namespace
}  // namespace gateway_responses_test
}  // namespace kestro::api
