#pragma once

// Bodies the public gateway sends on success: the chat completion, the events of a streamed chat
// completion, and the embeddings answer. Plain answers go out with json::json_response; each
// event is one string for the stream's body writer, and every stream, a failed one included,
// ends with json::sse_done_event().

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json/codec.hpp"
#include "api/json/domain_values.hpp"
#include "api/json/literal.hpp"
#include "application/ports/chat_completion_provider.hpp"
#include "application/ports/provider_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"
#include "domain/word_enum.hpp"

namespace kestro::api {

namespace codes {
inline constexpr std::string_view kMaxCostExceeded = "MAX_COST_EXCEEDED";
inline constexpr std::string_view kUsageAccountingFailed = "USAGE_ACCOUNTING_FAILED";
}  // namespace codes

// Why a choice ended, in the answer's words.
class FinishReason : public domain::WordEnum<FinishReason> {
 public:
  enum Value : std::uint8_t { Stop, Length, ContentFilter, ToolCalls, Other };
  static constexpr std::array<std::string_view, 5> kWords{"stop", "length", "content_filter",
                                                          "tool_calls", "other"};
  constexpr FinishReason(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

struct ChatMessageBodyDto {
  domain::MessageRole role = domain::MessageRole::Assistant;
  std::string content{};
};
constexpr auto describe(json::Tag<ChatMessageBodyDto>) {
  using T = ChatMessageBodyDto;
  return json::closed_object(json::member("role", &T::role), json::member("content", &T::content));
}

struct ChatChoiceDto {
  std::uint32_t index = 0;
  ChatMessageBodyDto message{};
  std::optional<FinishReason> finish_reason{};  // left out when the provider gave none
};
constexpr auto describe(json::Tag<ChatChoiceDto>) {
  using T = ChatChoiceDto;
  return json::closed_object(json::member("index", &T::index), json::member("message", &T::message),
                             json::omitted_when_absent("finish_reason", &T::finish_reason));
}

// Token usage of a chat request; also the data of a "usage.completed" event.
struct ChatUsageDto {
  std::optional<std::uint32_t> prompt_tokens{};
  std::optional<std::uint32_t> completion_tokens{};
  std::optional<std::uint32_t> total_tokens{};
  bool estimated = false;  // the counts are estimates, not the provider's
};
constexpr auto describe(json::Tag<ChatUsageDto>) {
  using T = ChatUsageDto;
  return json::closed_object(json::omitted_when_absent("prompt_tokens", &T::prompt_tokens),
                             json::omitted_when_absent("completion_tokens", &T::completion_tokens),
                             json::omitted_when_absent("total_tokens", &T::total_tokens),
                             json::member("estimated", &T::estimated));
}

// A retrieved source attached to a chat answer, with the ids as the vector store holds them (the
// chunk id is the chunk's key); an unknown title is left out.
struct ChatSourceDto {
  std::string document_id;
  std::string chunk_id;
  std::optional<std::string> title{};
  float score = 0;  // written null when not finite
};
constexpr auto describe(json::Tag<ChatSourceDto>) {
  using T = ChatSourceDto;
  return json::closed_object(
      json::member("document_id", &T::document_id), json::member("chunk_id", &T::chunk_id),
      json::omitted_when_absent("title", &T::title), json::member("score", &T::score));
}

// 200 to POST /v1/chat/completions without streaming.
struct ChatCompletionResponseDto {
  std::string id{};  // see completion_id()
  std::string request_id{};
  json::Literal<"chat.completion"> object{};
  domain::Timestamp created{};  // when the answer was built; RFC 3339, not epoch seconds
  std::string model{};          // as the provider's answer names it
  std::vector<ChatChoiceDto> choices{};
  std::optional<ChatUsageDto> usage{};
  std::optional<std::vector<ChatSourceDto>> sources{};  // only when the request asked for them
};
constexpr auto describe(json::Tag<ChatCompletionResponseDto>) {
  using T = ChatCompletionResponseDto;
  return json::closed_object(json::member("id", &T::id), json::member("request_id", &T::request_id),
                             json::member("object", &T::object),
                             json::member("created", &T::created), json::member("model", &T::model),
                             json::member("choices", &T::choices),
                             json::omitted_when_absent("usage", &T::usage),
                             json::omitted_when_absent("sources", &T::sources));
}

// The answer's "id": the provider's completion id, or "chatcmpl_" and the request id when the
// provider gave none.
std::string completion_id(const std::optional<std::string>& provider_id,
                          std::string_view request_id);

// Streamed chat completion. Delta, completion and error data are written with their members in
// ascending byte order of the names, which is their declared order here.

// "message.delta": one piece of a choice's output; null content or role when the chunk has none.
struct MessageDeltaEventDto {
  std::uint32_t choice_index = 0;
  std::optional<std::string> content{};
  std::optional<domain::MessageRole> role{};
};
constexpr auto describe(json::Tag<MessageDeltaEventDto>) {
  using T = MessageDeltaEventDto;
  return json::closed_object(json::member("choice_index", &T::choice_index),
                             json::member("content", &T::content), json::member("role", &T::role));
}

// "message.completed": a choice has ended; a missing reason is written null here, unlike in
// the plain answer's choices.
struct MessageCompletedEventDto {
  std::uint32_t choice_index = 0;
  std::optional<FinishReason> finish_reason{};
};
constexpr auto describe(json::Tag<MessageCompletedEventDto>) {
  using T = MessageCompletedEventDto;
  return json::closed_object(json::member("choice_index", &T::choice_index),
                             json::member("finish_reason", &T::finish_reason));
}

// "error": the stream ends in failure (the terminal marker still follows).
struct StreamErrorEventDto {
  std::string code{};
  std::string message{};
};
constexpr auto describe(json::Tag<StreamErrorEventDto>) {
  using T = StreamErrorEventDto;
  return json::closed_object(json::member("code", &T::code), json::member("message", &T::message));
}

// One whole event each, ready for the stream's body writer.
std::string message_delta_event(const MessageDeltaEventDto& data);
std::string message_completed_event(const MessageCompletedEventDto& data);
std::string usage_completed_event(const ChatUsageDto& data);
std::string stream_error_event(std::string_view code, std::string_view message);

// One provider event as the stream sends it: a delta, a choice's completion, or a usage report,
// which also replaces what `last_usage` held (the caller accounts the last one).
std::string encode_stream_event(const app::ChatStreamEvent& event,
                                std::optional<ChatUsageDto>& last_usage);

// The code a provider failure carries in an "error" event; two pairs of kinds share a code,
// kind for kind the same as a plain answer's.
std::string_view provider_failure_code(app::ProviderErrorKind kind);

// The "error" events of a stream: the provider's failure with its own message; the real cost
// passed the request's ceiling; usage and cost could not be recorded; the idempotency store
// failed while the stream was being finished; the output policy blocked the model's output.
std::string provider_failure_event(const app::ProviderError& error);
std::string max_cost_exceeded_event();
std::string usage_accounting_failed_event();
std::string idempotency_unavailable_event();
std::string output_blocked_event(std::string_view policy_code);

struct EmbeddingDataDto {
  json::Literal<"embedding"> object{};
  std::uint32_t index = 0;  // see embedding_index()
  std::vector<float> embedding{};
};
constexpr auto describe(json::Tag<EmbeddingDataDto>) {
  using T = EmbeddingDataDto;
  return json::closed_object(json::member("object", &T::object), json::member("index", &T::index),
                             json::member("embedding", &T::embedding));
}

// An input's position as the answer writes it: held at the largest 32-bit value beyond it.
constexpr std::uint32_t embedding_index(std::size_t position) {
  constexpr std::size_t kMax = UINT32_MAX;
  return static_cast<std::uint32_t>(position < kMax ? position : kMax);
}

struct EmbeddingUsageDto {
  std::optional<std::uint32_t> input_tokens{};
  std::optional<std::uint32_t> total_tokens{};
  bool estimated = false;
};
constexpr auto describe(json::Tag<EmbeddingUsageDto>) {
  using T = EmbeddingUsageDto;
  return json::closed_object(json::omitted_when_absent("input_tokens", &T::input_tokens),
                             json::omitted_when_absent("total_tokens", &T::total_tokens),
                             json::member("estimated", &T::estimated));
}

// 200 to POST /v1/embeddings: one element per input, in input order.
struct EmbeddingResponseDto {
  json::Literal<"list"> object{};
  std::vector<EmbeddingDataDto> data{};
  std::string model{};
  std::optional<std::string> provider{};
  std::optional<EmbeddingUsageDto> usage{};
};
constexpr auto describe(json::Tag<EmbeddingResponseDto>) {
  using T = EmbeddingResponseDto;
  return json::closed_object(json::member("object", &T::object), json::member("data", &T::data),
                             json::member("model", &T::model),
                             json::omitted_when_absent("provider", &T::provider),
                             json::omitted_when_absent("usage", &T::usage));
}

}  // namespace kestro::api
