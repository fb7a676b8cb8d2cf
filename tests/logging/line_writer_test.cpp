// The queue between the threads that log and the one that writes: lines go out in order and in
// batches, a full queue drops and counts instead of waiting, the count is reported once the
// output moves again, and flush waits for what is queued.

#include "logging/line_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::logging {
namespace line_writer_test {
namespace {

using namespace std::chrono_literals;

// Only a hung writer reaches it.
constexpr auto kGuard = 30s;

// An output the test can hold: while held, a write waits inside the call, like a full pipe.
class HeldOutput {
 public:
  bool write(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    writes_.emplace_back(bytes);
    changed_.notify_all();
    return true;
  }
  void hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until the writer is inside its `n`th write.
  bool entered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return entered_ >= n; });
  }
  std::vector<std::string> writes() {
    const std::lock_guard lock(mutex_);
    return writes_;
  }
  std::string all() {
    std::string out;
    for (const auto& w : writes()) out += w;
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int entered_ = 0;
  std::vector<std::string> writes_;
};

LineWriter::Options options_for(HeldOutput& out, std::size_t max_lines,
                                std::size_t max_bytes = 1u << 20) {
  LineWriter::Options o;
  o.write = [&out](std::string_view bytes) { return out.write(bytes); };
  o.drop_report = [](std::uint64_t n) { return "dropped " + std::to_string(n); };
  o.max_lines = max_lines;
  o.max_bytes = max_bytes;
  return o;
}

TEST(LineWriter, LinesQueuedWhileTheOutputIsBusyGoOutInOrderInOneWrite) {
  HeldOutput out;
  LineWriter writer(options_for(out, 100));
  out.hold();
  writer.push("a");
  ASSERT_TRUE(out.entered(1));
  writer.push("b");
  writer.push("c");
  out.release();
  ASSERT_TRUE(writer.flush(kGuard));
  EXPECT_EQ(out.writes(), (std::vector<std::string>{"a\n", "b\nc\n"}));
  EXPECT_EQ(writer.dropped(), 0u);
}

// The queue holds three lines; the output is stuck on "first". Further lines are dropped without
// waiting, and the report of how many follows the queued lines once the output moves, once.
TEST(LineWriter, AFullQueueDropsAndCountsThenReportsOnceTheOutputMoves) {
  HeldOutput out;
  LineWriter writer(options_for(out, 3));
  out.hold();
  writer.push("first");
  ASSERT_TRUE(out.entered(1));
  for (const char* line : {"q1", "q2", "q3", "lost1", "lost2"}) writer.push(line);
  EXPECT_EQ(writer.dropped(), 2u);
  EXPECT_EQ(out.writes().size(), 0u);  // nothing reported while the output is stuck

  out.release();
  ASSERT_TRUE(writer.flush(kGuard));
  writer.push("after");
  ASSERT_TRUE(writer.flush(kGuard));
  EXPECT_EQ(out.all(), "first\nq1\nq2\nq3\ndropped 2\nafter\n");
  EXPECT_EQ(writer.dropped(), 2u);
}

TEST(LineWriter, TheByteBoundDropsTooAndALineThatFitsIsKept) {
  HeldOutput out;
  LineWriter writer(options_for(out, 100, 8));
  out.hold();
  writer.push("x");
  ASSERT_TRUE(out.entered(1));
  writer.push("1234");    // 5 bytes queued
  writer.push("123");     // 9: over the bound
  writer.push("12");      // 8: fits
  out.release();
  ASSERT_TRUE(writer.flush(kGuard));
  EXPECT_EQ(out.all(), "x\n1234\n12\ndropped 1\n");
}

// Flush at shutdown: bounded while the output is stuck, complete once it moves.
TEST(LineWriter, FlushWaitsForQueuedLinesAndGivesUpOnAStuckOutput) {
  HeldOutput out;
  LineWriter writer(options_for(out, 100));
  EXPECT_TRUE(writer.flush(10ms));  // nothing queued: nothing to wait for
  out.hold();
  writer.push("a");
  ASSERT_TRUE(out.entered(1));
  writer.push("b");
  EXPECT_FALSE(writer.flush(10ms));
  out.release();
  EXPECT_TRUE(writer.flush(kGuard));
  EXPECT_EQ(out.all(), "a\nb\n");
}

TEST(LineWriter, AnOutputThatRefusesABatchDoesNotStopTheNext) {
  std::vector<std::string> seen;
  std::mutex mutex;
  LineWriter::Options o;
  o.write = [&](std::string_view bytes) {
    const std::lock_guard lock(mutex);
    seen.emplace_back(bytes);
    return seen.size() > 1;
  };
  o.drop_report = [](std::uint64_t) { return std::string("report"); };
  LineWriter writer(std::move(o));
  writer.push("refused");
  ASSERT_TRUE(writer.flush(kGuard));
  writer.push("taken");
  ASSERT_TRUE(writer.flush(kGuard));
  const std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"refused\n", "taken\n"}));
}

// What a pipe holds now, without waiting.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The writer is stuck inside its output with "a" when the process dies. The crash does not wait
// for it past its share of the limit: the lines queued behind it go out to the crash descriptor,
// and the writer takes nothing more, even once its output moves again.
TEST(LineWriterCrash, QueuedLinesGoOutPastABatchStuckInFlightAndTheWriterStops) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  HeldOutput out;
  {
    auto options = options_for(out, 100);
    options.crash_fd = fds[1];
    LineWriter writer(std::move(options));
    out.hold();
    writer.push("a");
    ASSERT_TRUE(out.entered(1));
    writer.push("b");
    writer.push("c");
    EXPECT_TRUE(write_queued_at_crash(200ms));
    EXPECT_EQ(drain(fds[0]), "b\nc\n");

    out.release();
    writer.push("d");
  }
  EXPECT_EQ(out.all(), "a\n");
  EXPECT_EQ(drain(fds[0]), "");
  ::close(fds[0]);
  ::close(fds[1]);
}

// An output nobody reads must not hold a dying process: the crash gives up within its limit.
TEST(LineWriterCrash, AStuckCrashOutputIsGivenUpOn) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string filler(4096, 'f');
  while (::write(fds[1], filler.data(), filler.size()) > 0) {
  }
  HeldOutput out;
  auto options = options_for(out, 100);
  options.crash_fd = fds[1];
  LineWriter writer(std::move(options));
  out.hold();
  writer.push("x");
  ASSERT_TRUE(out.entered(1));
  writer.push("queued");
  EXPECT_FALSE(write_queued_at_crash(100ms));
  out.release();
  ::close(fds[0]);
  ::close(fds[1]);
}

// A descriptor someone made non-blocking: a full pipe is waited out, not a lost write.
TEST(WriteAll, WaitsOutAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string big(1 << 20, 'x');  // far more than a pipe holds
  std::string read_back;
  std::thread reader([&] {
    ::fcntl(fds[0], F_SETFL, 0);
    char buf[65536];
    while (read_back.size() < big.size()) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      read_back.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(write_all(fds[1], big));
  reader.join();
  EXPECT_EQ(read_back.size(), big.size());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace line_writer_test
}  // namespace kestro::logging
