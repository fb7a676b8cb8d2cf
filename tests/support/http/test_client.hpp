#pragma once

// Blocking HTTP clients for tests: HTTP/1.1 over Beast and HTTP/2 with prior knowledge over
// nghttp2's client session, behind one interface so a table of cases runs on both protocols.
// Reads give up after a generous receive time-out, so a server bug fails the test instead of
// hanging it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::testing_support {

enum class Protocol { Http1, Http2 };
std::string_view protocol_name(Protocol p);

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct TestResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_all(std::string_view name) const;
};

class TestClient {
 public:
  virtual ~TestClient() = default;

  // Sends a request and reads its whole response (keeps the connection).
  virtual TestResponse send(const TestRequest& req) = 0;

  // Event streams: start() sends the request and reads the response head; next_event() reads
  // until one event ("...\n\n") has arrived and returns it, or nullopt once the body has ended.
  virtual TestResponse start(const TestRequest& req) = 0;
  virtual std::optional<std::string> next_event() = 0;

  // True when the server has closed the connection (reads the socket until then).
  virtual bool closed_by_server() = 0;

  // Gives up the stream start() opened. HTTP/2 resets that stream alone (RST_STREAM with CANCEL)
  // and keeps the connection for further requests; HTTP/1.1 has no such thing and closes it.
  virtual void reset_stream() = 0;
};

std::unique_ptr<TestClient> connect_client(Protocol protocol, std::uint16_t port);

// Raw bytes over one TCP connection, for what the clients above would not send.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  void write(std::string_view bytes);
  // Half-closes: the server reads the end of what this client sends.
  void finish_sending();
  // Reads until `marker` has arrived; returns everything read so far.
  std::string read_until(std::string_view marker);
  // Reads until the server closes, or nothing has arrived for `guard`; returns everything read.
  std::string read_to_end(std::chrono::milliseconds guard = std::chrono::minutes(5));
  // Whether read_to_end ended because the server closed, rather than at the guard.
  bool closed_by_server() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when a TCP connection to the port is refused.
bool connection_refused(std::uint16_t port);

}  // namespace kestro::testing_support
