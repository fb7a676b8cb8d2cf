// The server through real sockets on both protocols: event streams flushed event by event,
// graceful shutdown around an open stream, request bodies and their limit, keep-alive after an
// unread body, the peer address, concurrent HTTP/2 streams, and HTTP/1 framing details.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "api/http/router.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"

namespace kestro::api {
namespace server_test {
namespace {

using testing_support::Gate;
using testing_support::Protocol;
using testing_support::TestRequest;

app::Awaitable<HttpResponse> text(std::string body) {
  co_return HttpResponse::with_body(200, "text/plain", std::move(body));
}

// Three events; the second and third each wait for the gate, so the client can only see an
// event that the server flushed on its own.
app::Awaitable<void> three_events(Gate* gate, BodyWriter& writer) {
  for (int i = 1; i <= 3; ++i) {
    if (i > 1) co_await gate->wait();
    const bool delivered = co_await writer.write("data: " + std::to_string(i) + "\n\n");
    if (!delivered) co_return;
  }
}

app::Awaitable<HttpResponse> events(Gate* gate) {
  co_return HttpResponse::event_stream(
      [gate](BodyWriter& writer) { return three_events(gate, writer); });
}

app::Awaitable<HttpResponse> body_size(HttpRequest req) {
  auto body = co_await req.read_body();
  if (!body) {
    co_return HttpResponse::with_body(
        body.error() == BodyError::TooLarge ? 413 : 400, "text/plain",
        body.error() == BodyError::TooLarge ? "too large" : "read failed");
  }
  co_return HttpResponse::with_body(200, "text/plain", "size=" + std::to_string(body->size()));
}

app::Awaitable<HttpResponse> fails(HttpRequest) {
  throw std::runtime_error("handler bug");
  co_return HttpResponse::empty(200);
}

// One event, then the connection's strand itself (not just this coroutine) is held until the
// client has stopped sending and a little longer: the server reads the client's end while the
// stream still runs, and mostly takes it up only once the stream is done.
app::Awaitable<void> event_then_hold(std::shared_future<void> client_done, BodyWriter& writer) {
  const bool delivered = co_await writer.write("data: 1\n\n");
  if (!delivered) co_return;
  client_done.wait_for(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

app::Awaitable<HttpResponse> held_events(std::shared_future<void> client_done) {
  co_return HttpResponse::event_stream(
      [client_done](BodyWriter& writer) { return event_then_hold(client_done, writer); });
}

Handler build(Gate* gate, std::shared_future<void> client_done = {}) {
  Router r;
  r.route("GET", "/held-events", [client_done](HttpRequest) { return held_events(client_done); });
  r.route("GET", "/ok", [](HttpRequest) { return text("ok"); });
  r.route("GET", "/events", [gate](HttpRequest) { return events(gate); });
  r.route("POST", "/size", &body_size);
  r.route("POST", "/ignore", [](HttpRequest) { return text("ignored"); });
  r.route("GET", "/peer", [](HttpRequest req) { return text(req.peer().to_string()); });
  r.route("GET", "/fails", &fails);
  return std::move(r).into_handler();
}

class Server : public testing::TestWithParam<Protocol> {
 protected:
  Server() : server_(build(&gate_, client_done_.get_future().share())) {}
  void TearDown() override {
    gate_.release_all();
    if (!client_done_set_) client_done_.set_value();
  }

  std::unique_ptr<testing_support::TestClient> client() {
    return testing_support::connect_client(GetParam(), server_.port());
  }

  Gate gate_;  // declared first: outlives the server, whose handlers wait on it
  std::promise<void> client_done_;
  bool client_done_set_ = false;
  testing_support::TestServer server_;
};

TEST_P(Server, EventStreamArrivesEventByEvent) {
  auto c = client();
  const auto head = c->start({"GET", "/events", {}, {}});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(c->next_event(), "data: 1\n\n");  // the server now holds event 2 at the gate
  gate_.open();
  EXPECT_EQ(c->next_event(), "data: 2\n\n");
  gate_.open();
  EXPECT_EQ(c->next_event(), "data: 3\n\n");
  EXPECT_EQ(c->next_event(), std::nullopt);
  // The connection is still good for another request.
  EXPECT_EQ(c->send({"GET", "/ok", {}, {}}).body, "ok");
}

TEST_P(Server, ShutdownLetsAnOpenStreamFinish) {
  auto idle = client();
  ASSERT_EQ(idle->send({"GET", "/ok", {}, {}}).status, 200u);
  auto streaming = client();
  streaming->start({"GET", "/events", {}, {}});
  ASSERT_EQ(streaming->next_event(), "data: 1\n\n");

  server_.shutdown();
  EXPECT_TRUE(idle->closed_by_server());  // idle keep-alive (or HTTP/2 after GOAWAY) closes
  EXPECT_TRUE(testing_support::connection_refused(server_.port()));
  EXPECT_FALSE(server_.stopped());  // the open stream holds serving open

  gate_.open();
  EXPECT_EQ(streaming->next_event(), "data: 2\n\n");
  gate_.open();
  EXPECT_EQ(streaming->next_event(), "data: 3\n\n");
  EXPECT_EQ(streaming->next_event(), std::nullopt);
  EXPECT_TRUE(streaming->closed_by_server());
  server_.wait_stopped();
}

TEST_P(Server, ShutdownWithoutConnectionsReturnsAtOnce) {
  server_.shutdown();
  server_.wait_stopped();
  EXPECT_TRUE(testing_support::connection_refused(server_.port()));
}

TEST_P(Server, BodyUpToTheLimitIsReadOneMoreByteIsRefused) {
  struct Case {
    std::string name;
    std::size_t size;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Empty", 0, 200, "size=0"},
      {"ExactlyTheLimit", kDefaultBodyLimit, 200, "size=2097152"},
      {"OneByteOver", kDefaultBodyLimit + 1, 413, "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = client();
    const auto res = conn->send({"POST", "/size", {}, std::string(c.size, 'a')});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_P(Server, UnreadBodyKeepsTheConnectionUsable) {
  auto c = client();
  EXPECT_EQ(c->send({"POST", "/ignore", {}, std::string(1000, 'x')}).body, "ignored");
  EXPECT_EQ(c->send({"POST", "/size", {}, std::string(10, 'y')}).body, "size=10");
  EXPECT_EQ(c->send({"GET", "/ok", {}, {}}).body, "ok");
}

TEST_P(Server, RequestSeesThePeerAddress) {
  const auto res = client()->send({"GET", "/peer", {}, {}});
  ASSERT_TRUE(res.body.starts_with("127.0.0.1:")) << res.body;
  EXPECT_NE(res.body, "127.0.0.1:0");
}

TEST_P(Server, HandlerFailureIsAnEmpty500AndTheConnectionGoesOn) {
  auto c = client();
  const auto res = c->send({"GET", "/fails", {}, {}});
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(c->send({"GET", "/ok", {}, {}}).body, "ok");
}

TEST_P(Server, EveryResponseCarriesADate) {
  EXPECT_TRUE(client()->send({"GET", "/ok", {}, {}}).header("date").has_value());
}

INSTANTIATE_TEST_SUITE_P(Both, Server, testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) {
                           return std::string(testing_support::protocol_name(info.param));
                         });

class Http2Server : public Server {};

TEST_P(Http2Server, StreamsOfOneConnectionRunConcurrently) {
  auto c = client();
  c->start({"GET", "/events", {}, {}});
  ASSERT_EQ(c->next_event(), "data: 1\n\n");
  // The event stream is held at the gate; a second request on the same connection still runs.
  EXPECT_EQ(c->send({"GET", "/ok", {}, {}}).body, "ok");
  gate_.release_all();
  EXPECT_EQ(c->next_event(), "data: 2\n\n");
  EXPECT_EQ(c->next_event(), "data: 3\n\n");
}

INSTANTIATE_TEST_SUITE_P(Only, Http2Server, testing::Values(Protocol::Http2));

class Http1Server : public Server {};

TEST_P(Http1Server, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  testing_support::RawConnection raw(server_.port());
  raw.write(
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(raw.read_until("\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n\r\n"));
  raw.write("hello");
  const std::string all = raw.read_until("size=5");
  EXPECT_NE(all.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
}

TEST_P(Http1Server, ExpectContinueWithoutReadingClosesAfterTheAnswer) {
  testing_support::RawConnection raw(server_.port());
  raw.write(
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  const std::string all = raw.read_to_end();
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
  EXPECT_EQ(all.find("100 Continue"), std::string::npos);
  EXPECT_NE(all.find("ignored"), std::string::npos);
}

TEST_P(Http1Server, MalformedRequestIsA400AndTheConnectionCloses) {
  testing_support::RawConnection raw(server_.port());
  raw.write("GET /ok HTTP/1.1\r\nBad Header\r\n\r\n");
  EXPECT_TRUE(raw.read_to_end().starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST_P(Http1Server, PipelinedRequestsAreAnsweredInOrder) {
  testing_support::RawConnection raw(server_.port());
  raw.write(
      "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string all = raw.read_to_end();
  const auto first = all.find("\r\n\r\nok");
  const auto second = all.find("size=3");
  const auto third = all.find("\r\n\r\nok", first + 1);
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_P(Http1Server, ChunkedRequestBodyIsRead) {
  testing_support::RawConnection raw(server_.port());
  raw.write(
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  EXPECT_NE(raw.read_to_end().find("size=7"), std::string::npos);
}

// A read after the client's end may wait for good (the socket signals the end once), so the
// server that has seen it while a stream went out closes after the stream instead of reading on.
TEST_P(Http1Server, ClientThatStopsSendingDuringAStreamIsClosedAfterIt) {
  testing_support::RawConnection raw(server_.port());
  raw.write("GET /held-events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(raw.read_until("data: 1\n\n").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  raw.finish_sending();
  client_done_.set_value();
  client_done_set_ = true;
  const std::string all = raw.read_to_end(std::chrono::seconds(10));  // it takes milliseconds
  // Whether the stream's last chunk went out depends on which the server saw first, the end of
  // the stream or the client's; either way the connection ends. (The server seeing the client's
  // end after its stream, the case that stalled, comes about in most runs, not all.)
  EXPECT_TRUE(raw.closed_by_server()) << all;
}

INSTANTIATE_TEST_SUITE_P(Only, Http1Server, testing::Values(Protocol::Http1));

}  // namespace
}  // namespace server_test
}  // namespace kestro::api
