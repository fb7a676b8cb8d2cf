#pragma once

// The vector store over the Qdrant gRPC client: one collection per knowledge space, one point per
// chunk. Every search is confined to one organization and space by a filter built here. Built
// once at start-up and shared by every task; it keeps no state besides the client and takes no
// lock. Events go to target "vector.qdrant".

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/vector_store.hpp"
#include "infra/vector/qdrant_client.hpp"
#include "infra/vector/qdrant_error.hpp"
#include "infra/vector/qdrant_types.hpp"

namespace kestro::infra {

class QdrantVectorStore final : public app::VectorStore {
 public:
  // Contacts nothing; logs that the server version is checked by health() instead.
  explicit QdrantVectorStore(std::shared_ptr<QdrantClient> client);

  // app::VectorStore
  app::Awaitable<DoneResult> ensure_collection(app::VectorCollectionSpec spec) override;
  app::Awaitable<DoneResult> upsert(std::string collection,
                                    std::vector<app::VectorPoint> points) override;
  app::Awaitable<SearchResult> search(app::VectorSearchRequest request) override;
  app::Awaitable<DoneResult> delete_document(app::VectorDeleteRequest request) override;
  app::Awaitable<DoneResult> delete_knowledge_space(app::VectorSpaceDeleteRequest request) override;
  app::Awaitable<DoneResult> health() override;

  // Points per upsert call.
  static constexpr std::size_t kUpsertBatch = 256;

 private:
  std::shared_ptr<QdrantClient> client_;
};

// Whether trying again later may help: not for a refusal the server will repeat (NOT_FOUND,
// OUT_OF_RANGE, ALREADY_EXISTS, INVALID_ARGUMENT, FAILED_PRECONDITION) nor for a request our
// client could not encode; yes for every other status, an unreachable server, and a waited write
// that came back unapplied.
bool classify_qdrant_error(const QdrantError& error);

// Unavailable "qdrant vector backend unavailable" with the classified `retryable`, after one
// WARN "qdrant vector backend error" carrying the client's text as `reason`.
app::VectorStoreError map_qdrant_error(const QdrantError& error);

// The payload value under `key` when it is a string; nullopt when missing or of another kind.
std::optional<std::string> payload_text(const QdrantPayload& payload, std::string_view key);

}  // namespace kestro::infra
