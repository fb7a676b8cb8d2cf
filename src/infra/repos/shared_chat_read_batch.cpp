#include "infra/repos/shared_chat_read_batch.hpp"

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestro::infra {

auto SharedChatReadBatch::read(app::ChatReadQuery query) -> app::Awaitable<ReadResult> {
  // The whole query is the key: requests asking for other windows read apart.
  std::string key = query.organization_id.str();
  for (const domain::Timestamp& start : query.window_starts) {
    key += ':';
    key += std::to_string(start.time_since_epoch().count());
  }
  runtime::SharedNextRead<ReadResult>::Read read = [this, &query] { return inner_->read(query); };
  ReadResult rows = co_await shared_.run(std::move(key), std::move(read));
  co_return rows;
}

}  // namespace kestro::infra
