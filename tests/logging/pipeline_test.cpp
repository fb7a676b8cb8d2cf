/*
 * Tests the logging pipeline in two layers. The first is the pure formatters, which turn a time
 * point, level, target, message and fields into one JSON or text line. The second is the installed
 * pipeline, which filters events and hands each passing line to a sink. The fixture calls
 * reset_for_tests before each install and again in TearDown, because a second install is refused
 * while one is in place.
 */
#include "logging/pipeline.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.hpp"

namespace kestro::logging {
namespace pipeline_test {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

// 2026-05-06T11:03:05.123456Z
const system_clock::time_point kAt{microseconds(1778065385123456)};

TEST(LogLine, JsonMembersInOrderWithMessageFirst) {
  // An empty optional field is left out of the JSON entirely rather than written as null:
  // "console_ip_allowlist_nets" does not appear in the expected line.
  std::optional<std::string> absent;
  std::string line = format_json_line(
      kAt, Level::Info, "kestro_server", "kestro-server listening",
      {{"addr", "127.0.0.1:8080"}, {"hops", 2}, {"ok", true}, {"ratio", 0.5},
       {"console_ip_allowlist_nets", absent}, {"big", std::uint64_t{18446744073709551615ull}}});
  // Member order is timestamp, level, fields, target. Inside fields the message comes first and
  // the given fields follow in call order. The uint64 maximum is printed as a full 20-digit
  // integer, not in floating-point form.
  EXPECT_EQ(line,
            R"({"timestamp":"2026-05-06T11:03:05.123456Z","level":"INFO","fields":{"message":)"
            R"("kestro-server listening","addr":"127.0.0.1:8080","hops":2,"ok":true,"ratio":0.5,)"
            R"("big":18446744073709551615},"target":"kestro_server"})");
}

TEST(LogLine, JsonEscapesTextAndHasNoColour) {
  std::string line =
      format_json_line(kAt, Level::Warn, "t", "say \"hi\"\n", {{"path", "C:\\x\x01"}});
  EXPECT_EQ(line,
            R"({"timestamp":"2026-05-06T11:03:05.123456Z","level":"WARN","fields":{"message":)"
            R"("say \"hi\"\n","path":"C:\\x\u0001"},"target":"t"})");
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(LogLine, TimestampAlwaysHasSixFractionDigits) {
  // At zero microseconds the fraction still prints as six zeros, so every timestamp has the same
  // width.
  EXPECT_EQ(format_timestamp_micros(system_clock::time_point{microseconds(0)}),
            "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_timestamp_micros(kAt), "2026-05-06T11:03:05.123456Z");
}

TEST(LogLine, TextWithAndWithoutColour) {
  std::string plain =
      format_text_line(kAt, Level::Warn, "kestro_server", "hello", {{"a", 1}, {"b", "x"}}, false);
  // Layout: the timestamp, two spaces, the level, the target followed by a colon, the message,
  // then the fields as key=value pairs separated by single spaces, with strings unquoted.
  EXPECT_EQ(plain, "2026-05-06T11:03:05.123456Z  WARN kestro_server: hello a=1 b=x");
  std::string coloured =
      format_text_line(kAt, Level::Warn, "kestro_server", "hello", {{"a", 1}}, true);
  // Only the presence of an ESC byte is checked, not which colour codes are used.
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
}

class Pipeline : public testing::Test {
 protected:
  void install_capture(std::string_view filter) {
    reset_for_tests();
    PipelineOptions options;
    options.filter = *Filter::parse(filter);
    // The sink captures this, and the tests read lines right after logging, so they rely on the
    // sink having been called before each logging call returns.
    options.sink = [this](std::string_view line) { lines.emplace_back(line); };
    ASSERT_TRUE(install(std::move(options)));
  }
  void TearDown() override { reset_for_tests(); }
  std::vector<std::string> lines;
};

TEST_F(Pipeline, WritesOneLinePerPassingEvent) {
  // kestro_server is at debug and everything else at info, so of the three events only the
  // chat.routing debug one is dropped.
  install_capture("kestro_server=debug,info");
  debug("kestro_server", "startup detail");
  debug("chat.routing", "dropped");
  info("chat.routing", "kept");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"startup detail\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"kept\""), std::string::npos);
}

TEST_F(Pipeline, SecondInstallIsRefused) {
  install_capture("info");
  PipelineOptions second;
  second.filter = *Filter::parse("info");
  // Refused because the fixture's install is still in place; only reset_for_tests clears it.
  EXPECT_FALSE(install(std::move(second)));
}

TEST_F(Pipeline, DroppedEventsAreCutByTheLevelGate) {
  install_capture("warn");
  // "anything" matches no target directive, so the bare warn bound alone decides.
  EXPECT_FALSE(enabled(Level::Info, "anything"));
  EXPECT_TRUE(enabled(Level::Warn, "anything"));
}

}  // namespace
}  // namespace pipeline_test
}  // namespace kestro::logging
