#pragma once

// The vector index of the knowledge spaces' chunks. QdrantVectorStore in production. Nothing is
// retried here: `retryable` only tells the caller whether trying again later may help.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/ports/async.hpp"

namespace kestro::app {

struct VectorStoreError {
  enum class Kind { Unavailable, InvalidRequest, UpsertFailed };

  // A fixed text of ours ("qdrant vector backend unavailable", ...); the backend's own message
  // goes to the log only.
  std::string message;
  bool retryable = false;
  Kind kind = Kind::Unavailable;

  static VectorStoreError invalid_request(std::string message) {
    return {std::move(message), false, Kind::InvalidRequest};
  }

  friend bool operator==(const VectorStoreError&, const VectorStoreError&) = default;
};

// One unnamed dense vector per point, cosine distance.
struct VectorCollectionSpec {
  std::string name;
  std::uint64_t vector_size = 0;
};

// One chunk's vector. The point's id follows from the four identifiers alone, so writing a
// chunk again replaces its point.
struct VectorPoint {
  std::string key;  // the caller's own; the store does not use it
  std::string organization_id;
  std::string knowledge_space_id;
  std::string document_id;
  std::string chunk_id;
  std::string content;
  std::vector<float> vector;
  std::string document_status;  // searches return "ready" points only
  std::optional<std::string> title{};
  bool document_deleted = false;  // searches skip deleted documents' points
};

// The chunks of one knowledge space of one organization nearest to `vector`.
struct VectorSearchRequest {
  std::string collection;
  std::string organization_id;
  std::string knowledge_space_id;
  std::vector<float> vector;
  std::uint32_t top_k = 0;
};

struct VectorSearchHit {
  std::string document_id;
  std::string chunk_id;
  std::string content;
  std::optional<std::string> title;
  float score = 0;  // cosine similarity, higher is nearer

  friend bool operator==(const VectorSearchHit&, const VectorSearchHit&) = default;
};

// Every point of one document.
struct VectorDeleteRequest {
  std::string collection;
  std::string organization_id;
  std::string knowledge_space_id;
  std::string document_id;
};

// Every point of one organization's knowledge space.
struct VectorSpaceDeleteRequest {
  std::string collection;
  std::string organization_id;
  std::string knowledge_space_id;
};

class VectorStore {
 public:
  using DoneResult = std::expected<void, VectorStoreError>;
  using SearchResult = std::expected<std::vector<VectorSearchHit>, VectorStoreError>;

  virtual ~VectorStore() = default;

  // Creates the collection unless it exists; an existing one is kept whatever its vector size,
  // and one created meanwhile by someone else counts as existing. InvalidRequest for a blank
  // name or size 0, before any call.
  virtual Awaitable<DoneResult> ensure_collection(VectorCollectionSpec spec) = 0;
  // Writes every point, in batches of at most 256, each applied before the next is sent. On a
  // failed batch, UpsertFailed: earlier batches stay written, later ones are not sent.
  // InvalidRequest for a blank collection or no points.
  virtual Awaitable<DoneResult> upsert(std::string collection, std::vector<VectorPoint> points) = 0;
  // The nearest "ready", not deleted points of the request's organization and space, best first;
  // points without document, chunk or content text are skipped. InvalidRequest for a blank
  // collection, an empty vector or top_k 0.
  virtual Awaitable<SearchResult> search(VectorSearchRequest request) = 0;
  // Deletes the document's points, waiting until applied; success when the collection does not
  // exist or nothing matched. InvalidRequest for a blank collection or document id.
  virtual Awaitable<DoneResult> delete_document(VectorDeleteRequest request) = 0;
  // The same for every point of one organization's space. InvalidRequest for a blank collection
  // or space id.
  virtual Awaitable<DoneResult> delete_knowledge_space(VectorSpaceDeleteRequest request) = 0;
  // Asks the server whether it is up and logs its version.
  virtual Awaitable<DoneResult> health() = 0;
};

}  // namespace kestro::app
