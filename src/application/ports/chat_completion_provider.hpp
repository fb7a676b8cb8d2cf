#pragma once

// The chat port of a model provider: one plain call and one streamed call, both in the
// chat-completions wire format. The client never retries and never consults the circuit breaker;
// the chat pipeline does both. OpenAiCompatibleClient in production, FakeChatProvider in tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/provider_error.hpp"
#include "application/ports/secret_bytes.hpp"
#include "domain/enums.hpp"

namespace kestro::app {

// Set by the caller (any task, any time) to abandon a call; the client only reads it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Where one provider is reached. `api_key` absent: no authorization header is sent.
struct ProviderEndpoint {
  std::string provider_name;  // only for log events
  std::string base_url;
  std::optional<SecretBytes> api_key;

  ProviderEndpoint clone() const {
    ProviderEndpoint copy{provider_name, base_url, std::nullopt};
    if (api_key) copy.api_key = api_key->clone();
    return copy;
  }
};

struct ChatMessage {
  domain::MessageRole role = domain::MessageRole::User;
  std::string content;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ProviderChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::vector<std::string> stop;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  // Plain call: the whole exchange. Streamed call: the handshake, then the body again.
  std::chrono::milliseconds timeout{60'000};
  // Streamed call only: longest wait for the next piece of the body.
  std::chrono::milliseconds idle_timeout{10'000};
};

enum class FinishReason : std::uint8_t { Stop, Length, ContentFilter, ToolCalls, Other };

// Token counts as reported; `estimated` is false for the provider's own counts.
struct ProviderUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  bool estimated = false;

  friend bool operator==(const ProviderUsage&, const ProviderUsage&) = default;
};

struct ProviderChoice {
  std::uint32_t index = 0;
  domain::MessageRole role = domain::MessageRole::Assistant;
  std::optional<std::string> content;
  std::optional<FinishReason> finish_reason;

  friend bool operator==(const ProviderChoice&, const ProviderChoice&) = default;
};

struct ProviderChatResponse {
  std::optional<std::string> id;
  std::string model;
  std::vector<ProviderChoice> choices;
  std::optional<ProviderUsage> usage;

  friend bool operator==(const ProviderChatResponse&, const ProviderChatResponse&) = default;
};

// One item of a streamed answer.
struct StreamDelta {
  std::uint32_t index = 0;
  std::optional<domain::MessageRole> role;
  std::optional<std::string> content;

  friend bool operator==(const StreamDelta&, const StreamDelta&) = default;
};
struct StreamFinish {
  std::uint32_t index = 0;
  std::optional<FinishReason> finish_reason;

  friend bool operator==(const StreamFinish&, const StreamFinish&) = default;
};
using ChatStreamEvent = std::variant<StreamDelta, StreamFinish, ProviderUsage>;

// An opened streamed answer. It owns the provider's response and its connection until dropped.
class ProviderChatStream {
 public:
  // An event, the end (nullopt), or an error. An error does not end the stream by itself; asking
  // after the end gives the end again. One request at a time.
  using NextResult = std::expected<std::optional<ChatStreamEvent>, ProviderError>;

  virtual ~ProviderChatStream() = default;
  virtual Awaitable<NextResult> next() = 0;
  // True when next() answers without waiting on the provider (events decoded from a read
  // already made), so what the caller sends meanwhile can wait to go out together.
  virtual bool has_buffered() const { return false; }
};

class ChatCompletionProvider {
 public:
  using CompleteResult = std::expected<ProviderChatResponse, ProviderError>;
  using StreamResult = std::expected<std::unique_ptr<ProviderChatStream>, ProviderError>;

  virtual ~ChatCompletionProvider() = default;
  // One plain call. `cancel` is read on entry and once the response is in; a set flag gives
  // `Cancelled`. Error statuses are logged once; nothing else is.
  virtual Awaitable<CompleteResult> complete(ProviderChatRequest request, CancelFlag cancel) = 0;
  // Sends the streamed call and waits for the provider to accept it. `cancel` is read on entry and
  // then by the stream before each read of the body. Logs nothing.
  virtual Awaitable<StreamResult> stream(ProviderChatRequest request, CancelFlag cancel) = 0;
};

}  // namespace kestro::app
