#pragma once

#include "application/ports/chat_read_batch.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// The chat pipeline's reads in one PostgreSQL pipeline: nine selects, one round trip. The rows
// are decoded by the repositories' own decoders, so they read exactly as those repositories'.
class PgChatReadBatch final : public app::ChatReadBatch {
 public:
  // Lists longer than this are cut; the reader then asks the repositories instead.
  static constexpr std::uint32_t kRowLimit = 1000;

  explicit PgChatReadBatch(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::ChatReadBatch
  app::Awaitable<ReadResult> read(app::ChatReadQuery query) override;

 private:
  pg::Pool pool_;
};

}  // namespace kestro::infra
