/*
 * Implements the application's vector store on top of QdrantClient. Each call validates its
 * arguments first and returns InvalidRequest without contacting the server. Client failures are
 * mapped into VectorStoreError, with a retryable flag from classify_qdrant_error. Search always
 * filters by organization, knowledge space, a ready document status and a not-deleted flag, and
 * drops hits whose payload lacks the text fields it needs. Both deletes build a must-filter and go
 * through delete_where, which treats a missing collection as nothing to delete.
 */
#include "infra/vector/qdrant_vector_store.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/unicode.hpp"
#include "infra/vector/vector_point.hpp"
#include "logging/log.hpp"

namespace kestro::infra {
namespace qdrant_vector_store_local {
namespace {

// Log target shared by every message this file writes.
constexpr std::string_view kTarget = "vector.qdrant";

// Fixed messages: callers see these, while server details go only to the log.
constexpr std::string_view kInvalidCollection = "invalid vector collection request";
constexpr std::string_view kInvalidUpsert = "invalid vector upsert request";
constexpr std::string_view kInvalidSearch = "invalid vector search request";
constexpr std::string_view kInvalidDelete = "invalid vector delete request";
constexpr std::string_view kUnavailable = "qdrant vector backend unavailable";
constexpr std::string_view kUpsertFailed = "qdrant vector upsert failed";

// Empty or only white space; names are otherwise sent exactly as given.
bool is_blank(std::string_view text) { return common::trim_white_space(text).empty(); }

// Wraps a fixed message as an InvalidRequest app error, ready to co_return.
std::unexpected<app::VectorStoreError> invalid(std::string_view message) {
  return std::unexpected(app::VectorStoreError::invalid_request(std::string(message)));
}

// Deletes the points `filter` selects, unless the collection is missing.
app::Awaitable<app::VectorStore::DoneResult> delete_where(QdrantClient& client,
                                                          std::string collection,
                                                          QdrantFilter filter) {
  // Checking existence first turns a delete on a collection that was never created into success
  // instead of a server error; a failed check is mapped like any other client failure.
  auto exists = co_await client.collection_exists(collection);
  if (!exists) co_return std::unexpected(map_qdrant_error(exists.error()));
  if (!*exists) co_return app::VectorStore::DoneResult{};
  auto deleted = co_await client.delete_points(std::move(collection), std::move(filter));
  if (!deleted) co_return std::unexpected(map_qdrant_error(deleted.error()));
  co_return app::VectorStore::DoneResult{};
}

}  // namespace
}  // namespace qdrant_vector_store_local

namespace qdrant_vector_store_local {
namespace {

// Whether the server would refuse the same call again.
bool is_final_status(GrpcCode code) {
  switch (code) {
    case GrpcCode::NotFound:
    case GrpcCode::OutOfRange:
    case GrpcCode::AlreadyExists:
    case GrpcCode::InvalidArgument:
    case GrpcCode::FailedPrecondition:
      return true;
    case GrpcCode::Ok:
    case GrpcCode::Cancelled:
    case GrpcCode::Unknown:
    case GrpcCode::DeadlineExceeded:
    case GrpcCode::PermissionDenied:
    case GrpcCode::ResourceExhausted:
    case GrpcCode::Aborted:
    case GrpcCode::Unimplemented:
    case GrpcCode::Internal:
    case GrpcCode::Unavailable:
    case GrpcCode::DataLoss:
    case GrpcCode::Unauthenticated:
      return false;
  }
  return false;  // a code from a newer peer: like any other status
}

}  // namespace
}  // namespace qdrant_vector_store_local

// True means retryable. Status errors follow is_final_status inverted, so e.g. UNAVAILABLE or
// DEADLINE_EXCEEDED are retryable and NOT_FOUND is not.
bool classify_qdrant_error(const QdrantError& error) {
  switch (error.kind) {
    case QdrantError::Kind::Status:
      return !qdrant_vector_store_local::is_final_status(error.code);
    // Text the wire cannot carry stays so on a second try.
    case QdrantError::Kind::InvalidRequest: return false;
    // The server took the write but did not apply it in time: trying again may well succeed.
    case QdrantError::Kind::NotApplied: return true;
  }
  // Every Kind returns above; only an out-of-range Kind value could reach this line.
  std::unreachable();
}

// Every error kind collapses into the same Unavailable error, with only the retryable flag carried
// over; the detail from display() survives only in the warning log.
app::VectorStoreError map_qdrant_error(const QdrantError& error) {
  const bool retryable = classify_qdrant_error(error);
  logging::warn(qdrant_vector_store_local::kTarget, "qdrant vector backend error",
                {{"retryable", retryable}, {"reason", error.display()}});
  return {std::string(qdrant_vector_store_local::kUnavailable), retryable,
          app::VectorStoreError::Kind::Unavailable};
}

// Lookup by string_view works because the map uses std::less<>; a present key whose value is not a
// string gives nullopt, just like a missing key.
std::optional<std::string> payload_text(const QdrantPayload& payload, std::string_view key) {
  const auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  if (const std::string* text = it->second.as_text()) return *text;
  return std::nullopt;
}

// Logs once per constructed store; no version check is made here, and health does the
// server-version logging.
QdrantVectorStore::QdrantVectorStore(std::shared_ptr<QdrantClient> client)
    : client_(std::move(client)) {
  logging::info(qdrant_vector_store_local::kTarget,
                "qdrant client compatibility check skipped; server version is logged by "
                "health_check",
                {{"compatibility_check", "skipped"}});
}

auto QdrantVectorStore::ensure_collection(app::VectorCollectionSpec spec)
    -> app::Awaitable<DoneResult> {
  // A zero vector size is refused up front; a name with any non-blank character is sent as given.
  if (qdrant_vector_store_local::is_blank(spec.name) || spec.vector_size == 0)
    co_return qdrant_vector_store_local::invalid(qdrant_vector_store_local::kInvalidCollection);
  // Any failure of the check, a missing collection or an unreachable server alike, leads to the
  // creation, whose own failure is the one reported.
  auto existing = co_await client_->get_collection(spec.name);
  // An existing collection is accepted as is: its vector size and distance are not compared with
  // the spec.
  if (existing) co_return DoneResult{};
  // New collections always use Cosine distance, whatever the caller's data.
  auto created = co_await client_->create_collection(
      std::move(spec.name), QdrantVectorParams{spec.vector_size, QdrantDistance::Cosine});
  // Another task created it between our check and our creation: it exists, which is all we want.
  if (!created && !created.error().is_status(GrpcCode::AlreadyExists)) {
    co_return std::unexpected(map_qdrant_error(created.error()));
  }
  co_return DoneResult{};
}

auto QdrantVectorStore::upsert(std::string collection, std::vector<app::VectorPoint> points)
    -> app::Awaitable<DoneResult> {
  // An empty point list is treated as an invalid request, not as a no-op.
  if (qdrant_vector_store_local::is_blank(collection) || points.empty())
    co_return qdrant_vector_store_local::invalid(qdrant_vector_store_local::kInvalidUpsert);
  // Points are sent in slices of kUpsertBatch; e.g. 250 points with a batch of 100 give three
  // calls covering 0-99, 100-199 and 200-249.
  for (std::size_t first = 0; first < points.size(); first += kUpsertBatch) {
    const std::size_t last = std::min(points.size(), first + kUpsertBatch);
    std::vector<QdrantPoint> batch;
    batch.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) {
      // Each source point is moved from, so `points` is consumed as the batches are built.
      batch.push_back(build_vector_point(std::move(points[i])));
    }
    auto written = co_await client_->upsert_points(collection, std::move(batch));
    // A failed batch stops the loop, and earlier batches stay written. The error kind is
    // UpsertFailed rather than the Unavailable that map_qdrant_error gives.
    if (!written) {
      const bool retryable = classify_qdrant_error(written.error());
      logging::warn(qdrant_vector_store_local::kTarget, qdrant_vector_store_local::kUpsertFailed,
                    {{"retryable", retryable}, {"reason", written.error().display()}});
      co_return std::unexpected(
          app::VectorStoreError{std::string(qdrant_vector_store_local::kUpsertFailed), retryable,
                                app::VectorStoreError::Kind::UpsertFailed});
    }
  }
  co_return DoneResult{};
}

auto QdrantVectorStore::search(app::VectorSearchRequest request) -> app::Awaitable<SearchResult> {
  // A blank collection, an empty vector or a top_k of 0 is refused before any call.
  if (qdrant_vector_store_local::is_blank(request.collection) || request.vector.empty() ||
      request.top_k == 0) {
    co_return qdrant_vector_store_local::invalid(qdrant_vector_store_local::kInvalidSearch);
  }
  QdrantQuery query;
  query.collection_name = std::move(request.collection);
  query.nearest = std::move(request.vector);
  // The tenant and space conditions are what keep one organization out of another's points.
  query.filter.must = {
      QdrantFieldMatch::keyword("organization_id", std::move(request.organization_id)),
      QdrantFieldMatch::keyword("knowledge_space_id", std::move(request.knowledge_space_id)),
      QdrantFieldMatch::keyword("document_status", "ready"),
      QdrantFieldMatch::boolean("document_deleted", false),
  };
  query.limit = request.top_k;
  // Exact search and payloads are always requested; the payload is needed below to build each hit.
  query.exact = true;
  query.with_payload = true;
  auto points = co_await client_->query_points(std::move(query));
  if (!points) co_return std::unexpected(map_qdrant_error(points.error()));

  std::vector<app::VectorSearchHit> hits;
  hits.reserve(points->size());
  for (const QdrantScoredPoint& point : *points) {
    auto document_id = payload_text(point.payload, "document_id");
    auto chunk_id = payload_text(point.payload, "chunk_id");
    auto content = payload_text(point.payload, "content");
    if (!document_id || !chunk_id || !content) continue;  // not one of ours: skipped silently
    // Title is optional and stays nullopt when absent or not text; hits keep the server's order
    // and score.
    hits.push_back({std::move(*document_id), std::move(*chunk_id), std::move(*content),
                    payload_text(point.payload, "title"), point.score});
  }
  co_return hits;
}

auto QdrantVectorStore::delete_document(app::VectorDeleteRequest request)
    -> app::Awaitable<DoneResult> {
  if (qdrant_vector_store_local::is_blank(request.collection) ||
      qdrant_vector_store_local::is_blank(request.document_id)) {
    co_return qdrant_vector_store_local::invalid(qdrant_vector_store_local::kInvalidDelete);
  }
  QdrantFilter filter;
  // The organization and space conditions confine the delete to one tenant's document, and the
  // non-empty filter also satisfies encode_delete's refusal of empty filters.
  filter.must = {
      QdrantFieldMatch::keyword("organization_id", std::move(request.organization_id)),
      QdrantFieldMatch::keyword("knowledge_space_id", std::move(request.knowledge_space_id)),
      QdrantFieldMatch::keyword("document_id", std::move(request.document_id)),
  };
  auto done = co_await qdrant_vector_store_local::delete_where(
      *client_, std::move(request.collection), std::move(filter));
  co_return done;
}

auto QdrantVectorStore::delete_knowledge_space(app::VectorSpaceDeleteRequest request)
    -> app::Awaitable<DoneResult> {
  if (qdrant_vector_store_local::is_blank(request.collection) ||
      qdrant_vector_store_local::is_blank(request.knowledge_space_id)) {
    co_return qdrant_vector_store_local::invalid(qdrant_vector_store_local::kInvalidDelete);
  }
  QdrantFilter filter;
  // These two conditions select every point of the space within the organization.
  filter.must = {
      QdrantFieldMatch::keyword("organization_id", std::move(request.organization_id)),
      QdrantFieldMatch::keyword("knowledge_space_id", std::move(request.knowledge_space_id)),
  };
  auto done = co_await qdrant_vector_store_local::delete_where(
      *client_, std::move(request.collection), std::move(filter));
  co_return done;
}

auto QdrantVectorStore::health() -> app::Awaitable<DoneResult> {
  // A failed health check is mapped like any other error; success logs the server version and
  // commit, using "unknown" when no commit was reported.
  auto reply = co_await client_->health_check();
  if (!reply) co_return std::unexpected(map_qdrant_error(reply.error()));
  logging::info(qdrant_vector_store_local::kTarget, "qdrant server health ok",
                {{"server_version", reply->version},
                 {"server_commit",
                  reply->commit ? std::string_view(*reply->commit) : std::string_view("unknown")}});
  co_return DoneResult{};
}

}  // namespace kestro::infra
