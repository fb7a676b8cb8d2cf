// The mock provider's tally of the answers it gave: an answer counts as full only when every byte
// went out while the client was still there, a client that left after the head leaves a dropped
// answer, and error statuses and answers cut on purpose are not answers. Long runs compare this
// tally with what the gateway booked, so a wrong count is a false alarm or a hidden loss there.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/http/test_client.hpp"
#include "support/mock_provider/mock_provider.hpp"

namespace kestro::testing_support {

inline void PrintTo(const AnswerTally& t, std::ostream* os) {
  *os << "{plain full " << t.plain.full << ", dropped " << t.plain.dropped << "; streamed full "
      << t.streamed.full << ", dropped " << t.streamed.dropped << "}";
}

namespace mock_provider_tally_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "/v1/org_tally/chat/completions";

std::string request_text(std::string_view target) {
  const std::string body = R"({"model":"m","messages":[]})";
  return "POST " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TestRequest chat_request(std::string_view target = kTarget) {
  return TestRequest{.method = "POST", .target = std::string(target), .headers = {},
                     .body = R"({"model":"m","messages":[]})"};
}

// Waits until the mock has accepted `accepted` connections and every session has ended, so the
// tally is final. A guard of 30 s; it takes milliseconds.
void await_sessions_ended(const MockProvider& mock, std::size_t accepted) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((mock.connections_accepted() < accepted || mock.connections_open() != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(mock.connections_accepted(), accepted);
  ASSERT_EQ(mock.connections_open(), 0U);
}

enum class Client {
  ReadsWhole,        // reads the whole answer, then closes
  LeavesAfterHead,   // reads the head, closes, then the held piece is let go
  LeavesAfterPieces, // reads the head and the three events that went out, closes, then release
  LeavesBeforeHead,  // sends the request and closes while the answer is held; then release
  ReadsUntilClosed,  // reads until the mock closes (a cut answer)
};

AnswerTally plain_counts(std::uint64_t full, std::uint64_t dropped) {
  AnswerTally t;
  t.plain = AnswerCounts{full, dropped};
  return t;
}

AnswerTally streamed_counts(std::uint64_t full, std::uint64_t dropped) {
  AnswerTally t;
  t.streamed = AnswerCounts{full, dropped};
  return t;
}

MockAnswer held(MockAnswer a, std::size_t before) {
  a.hold_before = before;
  return a;
}

MockAnswer cut(MockAnswer a) {
  a.truncated = true;
  return a;
}

MockAnswer endless(MockAnswer a) {
  a.endless = true;
  return a;
}

struct Case {
  const char* name;
  MockAnswer answer;
  Client client;
  AnswerTally expected;  // all zero: nothing counted
};

TEST(MockProviderTally, CountsWhatReachedAClientThatWasStillThere) {
  const auto plain = [] { return MockAnswer::json(200, MockAnswer::chat_body("m", "hola")); };
  const auto stream = [] { return MockAnswer::sse({R"({"a":1})", R"({"b":2})", R"({"c":3})"}); };
  const AnswerTally nothing;
  const AnswerTally plain_full = plain_counts(1, 0);
  const AnswerTally streamed_full = streamed_counts(1, 0);
  const AnswerTally streamed_dropped = streamed_counts(0, 1);
  const std::vector<Case> cases{
      {"plain answer read whole", plain(), Client::ReadsWhole, plain_full},
      {"stream read whole", stream(), Client::ReadsWhole, streamed_full},
      {"stream left after its head", held(stream(), 2), Client::LeavesAfterHead,
       streamed_dropped},
      // Nothing unread when the client closes: its end of file, not a reset, comes back, and
      // the last piece's write still succeeds.
      {"stream left before its last piece", held(stream(), 3), Client::LeavesAfterPieces,
       streamed_dropped},
      {"plain answer held until its client left", held(plain(), 0), Client::LeavesBeforeHead,
       nothing},
      {"stream held until its client left", held(stream(), 0), Client::LeavesBeforeHead, nothing},
      {"error status read whole", MockAnswer::json(500, R"({"error":{}})"), Client::ReadsWhole,
       nothing},
      {"plain answer cut", cut(plain()), Client::ReadsUntilClosed, nothing},
      {"stream cut", cut(stream()), Client::ReadsUntilClosed, nothing},
      {"stream left before its cut", held(cut(stream()), 2), Client::LeavesAfterHead,
       streamed_dropped},
      {"endless stream left", endless(stream()), Client::LeavesAfterHead, nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = MockProvider::start();
    ASSERT_TRUE(started) << started.error();
    MockProvider& mock = **started;
    mock.push(c.answer);
    switch (c.client) {
      case Client::ReadsWhole: {
        auto client = connect_client(Protocol::Http1, mock.port());
        const TestResponse response = client->send(chat_request());
        EXPECT_EQ(response.status, c.answer.status);
        break;
      }
      case Client::LeavesAfterHead: {
        auto client = connect_client(Protocol::Http1, mock.port());
        EXPECT_EQ(client->start(chat_request()).status, 200U);
        client->reset_stream();
        mock.release();
        break;
      }
      case Client::LeavesAfterPieces: {
        auto client = connect_client(Protocol::Http1, mock.port());
        EXPECT_EQ(client->start(chat_request()).status, 200U);
        EXPECT_TRUE(client->next_event());
        EXPECT_TRUE(client->next_event());
        EXPECT_TRUE(client->next_event());
        client->reset_stream();
        mock.release();
        break;
      }
      case Client::LeavesBeforeHead: {
        {
          RawConnection connection(mock.port());
          connection.write(request_text(kTarget));
        }
        mock.release();
        break;
      }
      case Client::ReadsUntilClosed: {
        RawConnection connection(mock.port());
        connection.write(request_text(kTarget));
        EXPECT_NE(connection.read_to_end(30s).find("200 OK"), std::string::npos);
        EXPECT_TRUE(connection.closed_by_server());
        break;
      }
    }
    await_sessions_ended(mock, 1);
    std::map<std::string, AnswerTally> expected;
    if (c.expected != nothing) expected.emplace(kTarget, c.expected);
    EXPECT_EQ(mock.answers_given(), expected);
  }
}

TEST(MockProviderTally, AnswersOnOneConnectionAreCountedByTheirTarget) {
  auto started = MockProvider::start();
  ASSERT_TRUE(started) << started.error();
  MockProvider& mock = **started;
  {
    auto client = connect_client(Protocol::Http1, mock.port());
    TestRequest streamed = chat_request("/v1/org_b/chat/completions");
    streamed.body = R"({"model":"m","messages":[],"stream":true})";
    EXPECT_EQ(client->send(chat_request("/v1/org_a/chat/completions")).status, 200U);
    EXPECT_EQ(client->send(streamed).status, 200U);
    EXPECT_EQ(client->send(chat_request("/v1/org_a/chat/completions")).status, 200U);
  }
  await_sessions_ended(mock, 1);
  const std::map<std::string, AnswerTally> expected{
      {"/v1/org_a/chat/completions", plain_counts(2, 0)},
      {"/v1/org_b/chat/completions", streamed_counts(1, 0)},
  };
  EXPECT_EQ(mock.answers_given(), expected);
}

}  // namespace
}  // namespace mock_provider_tally_test
}  // namespace kestro::testing_support
