#pragma once

// A provider that speaks the chat-completions wire format, for tests and local runs: our own
// Beast server on loopback answering "/chat/completions" (plain or as server-sent events) and
// "/embeddings". Tests script each answer (status, head, body pieces, delays, held pieces, cut
// or endless bodies); unscripted requests get a default answer. Every request is recorded with
// its exact bytes, and accepted connections are counted, so keep-alive reuse can be checked.
// The 200 answers given are tallied by request target and by how far each got, so a long run
// can compare what was served with what the gateway booked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/mock_provider/test_certificate.hpp"

namespace kestro::testing_support {

struct MockAnswer {
  enum class Framing { Length, Chunked, Close };

  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the framing header
  // The body, written piece by piece (each its own write), so a client sees the cuts.
  std::vector<std::string> pieces;
  Framing framing = Framing::Length;
  // Length: announce more than is sent; Chunked: leave out the last chunk. Then close.
  bool truncated = false;
  // After the pieces, repeat the last one until the client goes away.
  bool endless = false;
  bool close_after = false;  // announced with "connection: close"
  bool hang_up_after = false;  // closes after the answer without announcing it
  std::chrono::milliseconds head_delay{0};
  std::chrono::milliseconds piece_delay{0};  // before every piece but the first
  // Before writing piece number `hold_before` (0 = before the head), wait for release().
  std::optional<std::size_t> hold_before;

  // A JSON body in one piece.
  static MockAnswer json(std::uint16_t status, std::string body);
  // "data: <chunk>\n\n" per chunk and a final "data: [DONE]\n\n", one piece each.
  static MockAnswer sse(const std::vector<std::string>& chunks);
  // A plain chat answer with one assistant choice.
  static std::string chat_body(std::string_view model, std::string_view content);
  // One streamed chunk with a delta holding `content`.
  static std::string delta_chunk(std::string_view content);
};

struct RecordedRequest {
  std::string target;
  std::string raw;  // the request's exact bytes, head and body
  std::string body;
};

// How far the 200 answers to one request target got. Error statuses are not counted, nor are
// answers cut or made endless on purpose, except that one the client left before its cut counts
// as dropped.
struct AnswerCounts {
  // Every byte written, and the client had not closed its end before the last write.
  std::uint64_t full = 0;
  // The head written, then the client gone before the last byte (a failed write, or its end of
  // file already there when the last piece was due).
  std::uint64_t dropped = 0;

  friend bool operator==(const AnswerCounts&, const AnswerCounts&) = default;
};

struct AnswerTally {
  AnswerCounts plain;
  AnswerCounts streamed;  // answers sent as server-sent events

  friend bool operator==(const AnswerTally&, const AnswerTally&) = default;
};

class MockProvider {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free one
    unsigned threads = 1;
    std::optional<TlsIdentity> tls;
    // The default streamed answer: this many delta chunks of `chunk_bytes` characters each
    // (letters and a closing space), with `chunk_delay` between them, then usage and "[DONE]".
    std::size_t chunks = 8;
    std::size_t chunk_bytes = 16;
    std::chrono::milliseconds chunk_delay{0};
    // Asked before the default answer of an unscripted request; an answer it gives is used
    // instead (the fault soak's stalls, error statuses and cut streams). Called concurrently.
    std::function<std::optional<MockAnswer>(const RecordedRequest&)> override_default;
    // Off for long runs: every request would be kept in memory.
    bool record_requests = true;
  };

  static std::expected<std::unique_ptr<MockProvider>, std::string> start(Options options);
  // What an unscripted request gets under these options.
  static MockAnswer default_answer(const Options& options, const RecordedRequest& request);
  static std::expected<std::unique_ptr<MockProvider>, std::string> start() { return start({}); }
  ~MockProvider();
  MockProvider(const MockProvider&) = delete;
  MockProvider& operator=(const MockProvider&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/v1" (https with TLS).
  std::string base_url() const;
  // Answers to the next requests, in order, whatever their path.
  void push(MockAnswer answer);
  // Lets one held piece go (now or, when nothing waits yet, the next one held).
  void release();
  std::vector<RecordedRequest> requests() const;
  // The 200 answers given so far, by request target.
  std::map<std::string, AnswerTally> answers_given() const;
  std::size_t connections_accepted() const;
  // Connections whose session still runs (an endless answer ends when the client goes away).
  std::size_t connections_open() const;
  // Stops serving and closes every connection. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit MockProvider(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestro::testing_support
