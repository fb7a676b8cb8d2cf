#include "providers/openai_compatible/sse.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "providers/openai_compatible/provider_errors.hpp"
#include "providers/openai_compatible/wire_format.hpp"

namespace kestro::providers::openai {
namespace sse_local {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_space);
}

// A chunk's events, appended to `out`: the first choice's delta when it carries a role or content,
// its finish reason when it has one, then the usage. Providers send the last text, the finish
// reason and the usage in any combination (some send usage in every chunk), and none of them may
// be lost. A chunk without usage whose choice has neither delta nor finish reason still ends that
// choice, with no reason.
std::expected<void, app::ProviderError> chunk_events(OpenAiChatResponse chunk,
                                                     std::vector<app::ChatStreamEvent>& out) {
  if (!chunk.usage && chunk.choices.empty()) {
    return std::unexpected(malformed_error(texts::kChunkWithoutChoices));
  }
  if (!chunk.choices.empty()) {
    auto& choice = chunk.choices.front();
    std::optional<domain::MessageRole> role;
    if (choice.delta && choice.delta->role) {
      role = parse_message_role(*choice.delta->role);
      if (!role) return std::unexpected(malformed_error(texts::kUnknownRole));
    }
    const bool has_delta = role || (choice.delta && choice.delta->content);
    if (has_delta) {
      out.push_back(app::StreamDelta{choice.index, role, std::move(choice.delta->content)});
    }
    if (choice.finish_reason) {
      out.push_back(app::StreamFinish{choice.index, parse_finish_reason(*choice.finish_reason)});
    } else if (!has_delta && !chunk.usage) {
      out.push_back(app::StreamFinish{choice.index, std::nullopt});
    }
  }
  if (chunk.usage) out.push_back(to_provider_usage(*chunk.usage));
  return {};
}

struct Separator {
  std::size_t at;
  std::size_t length;
};

// The earliest "\n\n" or "\r\n\r\n" starting at or after `from` (a "\r\n\r\n" may start one byte
// before the line feed found), or nullopt.
std::optional<Separator> find_separator(std::string_view text, std::size_t from) {
  std::size_t i = from;
  // A "\r\n\r\n" starting at from-1 was already ruled out by the caller's rescan margin.
  while (true) {
    i = text.find('\n', i);
    if (i == std::string_view::npos) return std::nullopt;
    if (i >= 1 && i - 1 >= from && text[i - 1] == '\r' && i + 2 < text.size() &&
        text[i + 1] == '\r' && text[i + 2] == '\n') {
      return Separator{i - 1, 4};
    }
    if (i + 1 < text.size() && text[i + 1] == '\n') return Separator{i, 2};
    ++i;
  }
}

}  // namespace
}  // namespace sse_local

std::expected<ParsedSseEvent, app::ProviderError> parse_chat_response(std::string_view text) {
  ParsedSseEvent parsed;
  bool saw_data = false;
  while (true) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    if (eol != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.size() >= 5 && line.starts_with("data:")) {
      saw_data = true;
      const std::string_view payload = sse_local::trim(line.substr(5));
      if (payload == "[DONE]") {
        parsed.done = true;
      } else {
        auto chunk = read_chat_response(payload);
        if (!chunk) return std::unexpected(malformed_error(texts::kInvalidChunk));
        auto added = sse_local::chunk_events(std::move(*chunk), parsed.events);
        if (!added) return std::unexpected(std::move(added.error()));
      }
    }
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  if (!saw_data) return std::unexpected(malformed_error(texts::kEventWithoutData));
  return parsed;
}

std::expected<SseFramer::Cut, app::ProviderError> SseFramer::push(std::string_view piece) {
  buffer_.append(piece);
  Cut cut;
  std::size_t head = 0;
  std::optional<app::ProviderError> failure;
  while (true) {
    auto sep = sse_local::find_separator(buffer_, std::max(head, scan_from_));
    if (!sep) break;
    const std::string_view event = std::string_view(buffer_).substr(head, sep->at - head);
    head = sep->at + sep->length;
    scan_from_ = head;
    if (sse_local::is_blank(event)) continue;
    auto parsed = parse_chat_response(event);
    if (!parsed) {
      failure = std::move(parsed.error());
      break;
    }
    for (auto& e : parsed->events) cut.events.push_back(std::move(e));
    cut.done = cut.done || parsed->done;
  }
  if (head != 0) buffer_.erase(0, head);
  if (failure) {
    scan_from_ = 0;  // the text after the failed event was not searched yet
    return std::unexpected(std::move(*failure));
  }
  // Line feeds in the last three bytes may still begin a separator once more text arrives.
  scan_from_ = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
  if (buffer_.size() > kMaxEventBytes) return std::unexpected(malformed_error(texts::kEventTooLarge));
  return cut;
}

bool SseFramer::rest_is_blank() const { return sse_local::is_blank(buffer_); }

std::string SseFramer::take_rest() {
  scan_from_ = 0;
  return std::exchange(buffer_, std::string());
}

SseChatStream::SseChatStream(std::unique_ptr<SseBodySource> body, app::CancelFlag cancel,
                             std::chrono::milliseconds total_timeout,
                             std::chrono::milliseconds idle_timeout, MonotonicNow now)
    : body_(std::move(body)),
      cancel_(std::move(cancel)),
      total_timeout_(total_timeout),
      idle_timeout_(idle_timeout),
      now_(now ? std::move(now) : MonotonicNow(&std::chrono::steady_clock::now)),
      start_(now_()) {}

bool SseChatStream::total_reached(bool strictly_after) const {
  const auto now = now_();
  const auto elapsed = now > start_ ? now - start_ : std::chrono::steady_clock::duration::zero();
  return strictly_after ? elapsed > total_timeout_ : elapsed >= total_timeout_;
}

std::optional<app::ChatStreamEvent> SseChatStream::pop() {
  if (pending_.empty()) return std::nullopt;
  auto event = std::move(pending_.front());
  pending_.pop_front();
  return event;
}

auto SseChatStream::next() -> app::Awaitable<NextResult> {
  if (auto event = pop()) co_return std::move(*event);
  if (done_) co_return std::nullopt;
  if (cancel_ && cancel_->load()) co_return std::unexpected(cancelled_error());
  if (total_reached(false)) co_return std::unexpected(timeout_error());
  while (true) {
    auto piece = co_await body_->next_piece(idle_timeout_);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (total_reached(true)) co_return std::unexpected(timeout_error());
    if (!*piece) {
      // End of body: whatever is left is read as one last event.
      done_ = true;
      body_.reset();
      if (framer_.rest_is_blank()) co_return std::nullopt;
      auto parsed = parse_chat_response(framer_.take_rest());
      if (!parsed) co_return std::unexpected(std::move(parsed.error()));
      for (auto& e : parsed->events) pending_.push_back(std::move(e));
    } else {
      auto cut = framer_.push(**piece);
      if (!cut) {
        if (cut.error().message == texts::kEventTooLarge) {
          done_ = true;
          body_.reset();
        }
        co_return std::unexpected(std::move(cut.error()));
      }
      for (auto& e : cut->events) pending_.push_back(std::move(e));
      if (cut->done) {
        done_ = true;
        body_.reset();  // nothing more is read; the connection goes now, not with the stream
      }
    }
    if (auto event = pop()) co_return std::move(*event);
    if (done_) co_return std::nullopt;
  }
}

}  // namespace kestro::providers::openai
