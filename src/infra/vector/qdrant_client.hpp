#pragma once

// The gRPC client of the vector server: one lazily connected channel and the seven unary calls
// the gateway makes. gRPC stays behind the pimpl; callers see plain values and QdrantError.
//
// Safe for concurrent use. Completions arrive on the client's own completion-queue thread and
// are posted to the awaiting coroutine's executor, so a coroutine always resumes where it was.
// Cancelling the awaiting operation (for example with `||` against a timer) cancels the call.
// As with any Asio operation, the cancellation must not be emitted on one thread while the call
// completes on another: on a multi-threaded io_context, race the call against a timer on a strand.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/async.hpp"
#include "infra/vector/qdrant_error.hpp"
#include "infra/vector/qdrant_types.hpp"

namespace kestro::infra {

struct QdrantClientOptions {
  // Deadline of each call, from the moment it starts.
  std::chrono::milliseconds request_timeout{5000};
  // Longest wait for one connection attempt.
  std::chrono::milliseconds connect_timeout{5000};
};

class QdrantClient {
 public:
  template <typename T>
  using Result = std::expected<T, QdrantError>;

  // Reads `url` (see parse_qdrant_url) and prepares the channel. Does not connect: the first
  // call does. The error is why the URL cannot be used.
  static std::expected<std::shared_ptr<QdrantClient>, std::string> create(
      std::string_view url, QdrantClientOptions options = {});

  ~QdrantClient();
  QdrantClient(const QdrantClient&) = delete;
  QdrantClient& operator=(const QdrantClient&) = delete;

  // Collections/Get. A missing collection is an error (status NOT_FOUND).
  app::Awaitable<Result<QdrantCollectionInfo>> get_collection(std::string collection_name);
  // Collections/Create with one unnamed dense vector and nothing else set. An existing
  // collection gives status ALREADY_EXISTS.
  app::Awaitable<Result<void>> create_collection(std::string collection_name,
                                                 QdrantVectorParams vectors);
  // Collections/CollectionExists: false for a missing collection, not an error.
  app::Awaitable<Result<bool>> collection_exists(std::string collection_name);
  // Points/Upsert, waiting until the write is applied; each point replaces any with its id.
  // Writes all points or, on a refused request, none. NotApplied when the server answers
  // without having applied it.
  app::Awaitable<Result<void>> upsert_points(std::string collection_name,
                                             std::vector<QdrantPoint> points);
  // Points/Query for the points nearest to `query.nearest`, best score first.
  app::Awaitable<Result<std::vector<QdrantScoredPoint>>> query_points(QdrantQuery query);
  // Points/Delete of the points that pass `filter`, waiting until applied. Succeeds when nothing
  // matched. A filter without conditions is refused (InvalidRequest) before anything is sent.
  app::Awaitable<Result<void>> delete_points(std::string collection_name, QdrantFilter filter);
  // Qdrant/HealthCheck.
  app::Awaitable<Result<QdrantHealth>> health_check();

  struct Impl;

 private:
  explicit QdrantClient(std::shared_ptr<Impl> impl);

  // Shared with every call in flight, so the completion queue outlives the last of them.
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestro::infra
