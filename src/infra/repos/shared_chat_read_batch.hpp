#pragma once

#include <memory>

#include "application/ports/chat_read_batch.hpp"
#include "runtime/shared_next_read.hpp"

namespace kestro::infra {

// The chat reads of one organization shared by the requests that wait for the same rows: while
// a read is in flight, later requests for that organization (and the same usage windows) wait
// for the next read, which starts when the first returns and serves all of them. Every request
// is answered from a read that started after it arrived, so a policy, route, price, cap or
// budget change acts on the next request as it would with a read of its own. Nothing is kept
// between reads.
class SharedChatReadBatch final : public app::ChatReadBatch {
 public:
  explicit SharedChatReadBatch(std::shared_ptr<app::ChatReadBatch> inner)
      : inner_(std::move(inner)) {}

  // app::ChatReadBatch
  app::Awaitable<ReadResult> read(app::ChatReadQuery query) override;

 private:
  std::shared_ptr<app::ChatReadBatch> inner_;
  runtime::SharedNextRead<ReadResult> shared_;
};

}  // namespace kestro::infra
