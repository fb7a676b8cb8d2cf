#pragma once

// Server-sent events of a streamed chat answer: cutting received text into events at blank lines
// ("\n\n" or "\r\n\r\n"), reading each event's "data:" lines as chunks, and handing out one item
// per request with the cancellation flag, the total time and the idle gap enforced.

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/chat_completion_provider.hpp"

namespace kestro::providers::openai {

struct ParsedSseEvent {
  std::vector<app::ChatStreamEvent> events;  // in line order
  bool done = false;                         // a "[DONE]" line was read
};

// One event's text (without its separator).
std::expected<ParsedSseEvent, app::ProviderError> parse_chat_response(std::string_view text);

// Received text not yet cut into events. Separators are searched only in text not searched
// before, so a large event arriving in many pieces costs linear time.
class SseFramer {
 public:
  // Uncut text past this without a separator is refused rather than kept without end.
  static constexpr std::size_t kMaxEventBytes = std::size_t{1} << 20;

  struct Cut {
    std::vector<app::ChatStreamEvent> events;
    bool done = false;
  };
  // Appends `piece` and cuts every complete event. On a failing event the events cut before it
  // from this piece are dropped and the text after it stays. "evento SSE demasiado grande" once
  // the uncut text passes the bound.
  std::expected<Cut, app::ProviderError> push(std::string_view piece);

  bool rest_is_blank() const;
  // The uncut text, leaving none.
  std::string take_rest();

 private:
  std::string buffer_;
  std::size_t scan_from_ = 0;  // separators cannot start before this offset
};

// Pieces of a response body decoded as UTF-8, or its end, or a failure already mapped to the
// port's error.
class SseBodySource {
 public:
  // A piece (possibly empty), or nullopt at the end of the body.
  using Piece = std::expected<std::optional<std::string>, app::ProviderError>;
  virtual ~SseBodySource() = default;
  // Waits at most `idle_timeout` for the next piece; a longer wait fails with Timeout.
  virtual app::Awaitable<Piece> next_piece(std::chrono::milliseconds idle_timeout) = 0;
};

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// The stream handed to the chat pipeline. `now` is the monotonic clock (tests give their own).
class SseChatStream final : public app::ProviderChatStream {
 public:
  SseChatStream(std::unique_ptr<SseBodySource> body, app::CancelFlag cancel,
                std::chrono::milliseconds total_timeout, std::chrono::milliseconds idle_timeout,
                MonotonicNow now = {});

  app::Awaitable<NextResult> next() override;
  bool has_buffered() const override { return !pending_.empty() || done_; }

 private:
  bool total_reached(bool strictly_after) const;
  std::optional<app::ChatStreamEvent> pop();

  std::unique_ptr<SseBodySource> body_;  // released at the end so the connection goes early
  app::CancelFlag cancel_;
  std::chrono::milliseconds total_timeout_;
  std::chrono::milliseconds idle_timeout_;
  MonotonicNow now_;
  std::chrono::steady_clock::time_point start_;
  std::deque<app::ChatStreamEvent> pending_;
  SseFramer framer_;
  bool done_ = false;
};

}  // namespace kestro::providers::openai
