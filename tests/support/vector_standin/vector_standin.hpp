#pragma once

// An in-memory vector server that speaks the seven gRPC calls the gateway makes, for tests and
// local runs. It keeps collections of one unnamed cosine vector, searches exactly, filters with
// keyword and bool matches, and refuses what the gateway never sends, so a stray request field
// shows up as an error instead of passing silently.
//
// Tests program failures and delays per method and read back every request in arrival order.
// gRPC stays behind the pimpl; tests that inspect a request body parse it themselves.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/vector/qdrant_error.hpp"

namespace kestro::testing_support {

enum class VectorMethod { Get, Create, CollectionExists, Upsert, Query, Delete, HealthCheck };

// The gRPC method path, e.g. "/qdrant.Points/Query".
std::string_view vector_method_path(VectorMethod method);

// What one programmed call does instead of (or before) answering normally.
struct VectorFault {
  // Answer with this status instead of doing the call; nullopt answers normally (after `delay`).
  std::optional<infra::GrpcCode> code;
  std::string message;
  // Sent as the "retry-after" trailer with the failure.
  std::optional<std::uint64_t> retry_after_secs;
  // Wait this long first; the wait ends early when the caller gives up or the server stops.
  std::chrono::milliseconds delay{0};

  static VectorFault failure(infra::GrpcCode code, std::string message = {},
                             std::optional<std::uint64_t> retry_after_secs = std::nullopt) {
    VectorFault f;
    f.code = code;
    f.message = std::move(message);
    f.retry_after_secs = retry_after_secs;
    return f;
  }
  static VectorFault slow(std::chrono::milliseconds delay) {
    VectorFault f;
    f.delay = delay;
    return f;
  }
};

struct RecordedRequest {
  VectorMethod method;
  // The request message as received, serialized.
  std::string body;
  // The same in protobuf text form, for failure messages.
  std::string text;
};

class VectorStandin {
 public:
  struct Options {
    // host:port to listen on; port 0 picks a free one.
    std::string address = "127.0.0.1:0";
    std::string version = "1.19.0";
    // Absent: the health reply carries no commit, as from a server built without one.
    std::optional<std::string> commit;
  };

  // Listens and serves on gRPC's own threads; the error says why it could not listen.
  static std::expected<std::unique_ptr<VectorStandin>, std::string> start(Options options);
  static std::expected<std::unique_ptr<VectorStandin>, std::string> start() { return start({}); }

  ~VectorStandin();
  VectorStandin(const VectorStandin&) = delete;
  VectorStandin& operator=(const VectorStandin&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>".
  std::string url() const;
  // Ends delayed calls, stops serving and closes the port. Idempotent.
  void stop();

  // The `nth` next call of `method` (1 = the very next) meets `fault`.
  void inject(VectorMethod method, VectorFault fault, int nth = 1);
  // Until cleared (nullopt), every call of every method meets `fault`, as when the server is
  // down; the points stay, so what a test wrote is there again afterwards.
  void set_outage(std::optional<VectorFault> fault);
  void set_commit(std::optional<std::string> commit);

  // Every request so far, in arrival order, failed ones included.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(VectorMethod method) const;

  // Points stored in `collection`, or nullopt when it does not exist.
  std::optional<std::size_t> point_count(std::string_view collection) const;

  struct Impl;

 private:
  explicit VectorStandin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::testing_support
