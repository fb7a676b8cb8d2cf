#pragma once

// In-memory chat provider. `complete` hands out queued answers in order (an empty answer with
// the requested model when none is queued); `stream` hands out a stream of the queued items.
// Every call is recorded with whether its cancel flag was set; fail_next/fail_all make the
// next or every call fail with a ProviderError, as a refused call would.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "application/ports/chat_completion_provider.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

// Hands out its items one per next(), then the end forever. `reads` groups them as provider reads
// would: the rest of a group is buffered, answered without waiting; items past the groups are a
// read each.
class FakeProviderChatStream final : public app::ProviderChatStream {
 public:
  explicit FakeProviderChatStream(std::vector<NextResult> items,
                                  std::vector<std::size_t> reads = {})
      : items_(std::move(items)), reads_(std::move(reads)) {}
  app::Awaitable<NextResult> next() override {
    if (at_ >= read_end_) read_end_ = at_ + (read_ < reads_.size() ? reads_[read_++] : 1);
    if (at_ >= items_.size()) co_return std::nullopt;
    co_return items_[at_++];
  }
  bool has_buffered() const override { return at_ < read_end_; }

 private:
  std::vector<NextResult> items_;
  std::vector<std::size_t> reads_;
  std::size_t at_ = 0;
  std::size_t read_ = 0;
  std::size_t read_end_ = 0;
};

class FakeChatProvider final : public app::ChatCompletionProvider,
                               public FailableFake<app::ProviderError> {
 public:
  struct Call {
    app::ProviderChatRequest request;
    bool streamed = false;
    bool cancelled = false;
  };

  void push_response(app::ProviderChatResponse response) {
    std::lock_guard lock(mu_);
    responses_.push_back(std::move(response));
  }
  void push_stream(std::vector<app::ProviderChatStream::NextResult> items,
                   std::vector<std::size_t> reads = {}) {
    std::lock_guard lock(mu_);
    streams_.push_back({std::move(items), std::move(reads)});
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  app::Awaitable<CompleteResult> complete(app::ProviderChatRequest request,
                                          app::CancelFlag cancel) override {
    std::lock_guard lock(mu_);
    calls_.push_back({request, false, cancel && cancel->load()});
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    if (responses_.empty()) {
      app::ProviderChatResponse empty;
      empty.model = request.model;
      co_return empty;
    }
    auto response = std::move(responses_.front());
    responses_.pop_front();
    co_return response;
  }

  app::Awaitable<StreamResult> stream(app::ProviderChatRequest request,
                                      app::CancelFlag cancel) override {
    std::lock_guard lock(mu_);
    calls_.push_back({request, true, cancel && cancel->load()});
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    ScriptedStream script;
    if (!streams_.empty()) {
      script = std::move(streams_.front());
      streams_.pop_front();
    }
    co_return std::make_unique<FakeProviderChatStream>(std::move(script.items),
                                                       std::move(script.reads));
  }

 private:
  std::deque<app::ProviderChatResponse> responses_;
  struct ScriptedStream {
    std::vector<app::ProviderChatStream::NextResult> items;
    std::vector<std::size_t> reads;
  };
  std::deque<ScriptedStream> streams_;
  std::vector<Call> calls_;
};

}  // namespace kestro::testing_support
