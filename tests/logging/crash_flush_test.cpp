// A process that dies right after a burst of events: the lines still queued for standard output
// when it dies (the ones that explain the death) must reach the output, each once and in order,
// and the process must still die of SIGABRT. Each case runs in a forked child whose standard
// output is a pipe the test starts reading only when the child is about to die: the writer thread
// is then stuck on the full pipe with most of the burst still queued.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "logging/pipeline.hpp"

namespace kestro::logging {
namespace crash_flush_test {
namespace {

// Far more than a pipe holds (about 1.6 MB), and less than the queue holds, so none is dropped.
constexpr int kBurst = 5000;
constexpr std::string_view kLastWords = "last words before dying";

// Tells the test to start reading: written by the dying thread just before it dies.
int g_dying_fd = -1;

void about_to_die() {
  if (::write(g_dying_fd, "x", 1) != 1) ::_exit(5);
}

// The thread that dies in ExceptionLeavingAThread, started before the burst so that at the end
// only its throw is left.
std::atomic<bool> g_throw_now{false};
std::thread* g_doomed = nullptr;

void start_doomed_thread() {
  try {
    throw std::runtime_error("warm-up");  // the unwinder's first run is the slow one
  } catch (const std::runtime_error&) {
  }
  g_doomed = new std::thread([] {
    while (!g_throw_now.load()) std::this_thread::yield();
    about_to_die();
    throw std::runtime_error("escaped");
  });
}

struct Case {
  std::string name;
  void (*die)();
  void (*prepare)() = nullptr;
};

const std::vector<Case> kCases = {
    {"Abort",
     [] {
       about_to_die();
       std::abort();
     }},
    {"Terminate",
     [] {
       about_to_die();
       std::terminate();
     }},
    // std::terminate on a thread that is not the one that logged.
    {"ExceptionLeavingAThread",
     [] {
       g_throw_now = true;
       g_doomed->join();
     },
     start_doomed_thread},
    // As `kill -ABRT <pid>` would: sent to the process, not to a thread.
    {"AbortSignalToTheProcess",
     [] {
       about_to_die();
       ::kill(::getpid(), SIGABRT);
     }},
};

[[noreturn]] void child(int out_fd, int dying_fd, const Case& c) {
  ::dup2(out_fd, STDOUT_FILENO);
  ::close(out_fd);
  g_dying_fd = dying_fd;
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  reset_for_tests();
  PipelineOptions options;
  options.filter = *Filter::parse("info");
  if (!install(std::move(options))) ::_exit(3);
  if (c.prepare != nullptr) c.prepare();
  const std::string padding(200, 'p');
  for (int i = 0; i < kBurst; ++i) info("crash_test", "burst", {{"i", i}, {"padding", padding}});
  info("crash_test", kLastWords);
  c.die();
  ::_exit(4);  // the death did not come
}

// The messages of the lines, in order ("burst 17", "last words before dying").
std::vector<std::string> messages_of(const std::string& output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    boost::system::error_code ec;
    const auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) {
      out.push_back("unreadable line: " + line.substr(0, 80));
      continue;
    }
    const auto& fields = v.at("fields").as_object();
    std::string text(fields.at("message").as_string());
    if (const auto* i = fields.if_contains("i")) text += " " + std::to_string(i->as_int64());
    out.push_back(std::move(text));
  }
  return out;
}

class CrashFlush : public testing::TestWithParam<Case> {};

TEST_P(CrashFlush, QueuedLinesReachTheOutputBeforeTheProcessDies) {
  int fds[2];
  int dying[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::pipe(dying), 0);
  std::fflush(nullptr);  // or the child's copy of the buffers goes out with it
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::close(dying[0]);
    child(fds[1], dying[1], GetParam());
  }
  ::close(fds[1]);
  ::close(dying[1]);
  char buf[65536];
  while (::read(dying[0], buf, 1) < 0 && errno == EINTR) {
  }
  ::close(dying[0]);
  std::string output;
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  std::vector<std::string> expected;
  for (int i = 0; i < kBurst; ++i) expected.push_back("burst " + std::to_string(i));
  expected.emplace_back(kLastWords);
  const std::vector<std::string> seen = messages_of(output);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kLastWords) << seen.size() << " lines out of " << expected.size();
  EXPECT_TRUE(seen == expected) << seen.size() << " lines out of " << expected.size();
}

INSTANTIATE_TEST_SUITE_P(All, CrashFlush, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace crash_flush_test
}  // namespace kestro::logging
