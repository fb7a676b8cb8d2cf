// The harness's child processes: their output is read while the test does something else, so a
// child that writes a lot never stops on a full pipe.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.hpp"

namespace kestro::testing_support {
namespace {

using namespace std::chrono_literals;

// The child writes 4 MiB (a pipe holds 64 KiB by default, 1 MiB at most) and only then leaves a
// mark in a file; the test waits for the mark without asking the child for any output.
TEST(ServerProcessOutput, AChildWritingFarMoreThanAPipeHoldsRunsToItsEndUnread) {
  char mark[] = "/tmp/kestro-child-mark-XXXXXX";
  const int fd = mkstemp(mark);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::remove(mark);
  constexpr std::size_t kBytes = 4 << 20;

  ServerProcess child("/bin/sh", {"PATH=/usr/bin:/bin"},
                      {"-c",
                       "head -c " + std::to_string(kBytes) +
                           " /dev/zero && echo written >&2 && : > \"$0\"",
                       mark});
  bool marked = false;
  for (int i = 0; i < 1000 && !marked; ++i) {  // a guard of 10 s; it takes milliseconds
    marked = ::access(mark, F_OK) == 0;
    if (!marked) std::this_thread::sleep_for(10ms);
  }
  std::remove(mark);
  EXPECT_TRUE(marked) << "the child stopped after " << child.out().size() << " bytes";

  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(child.out(), std::string(kBytes, '\0'));
  EXPECT_EQ(child.err(), "written\n");
}

// A sanitized server's report goes to its standard error, which a test reads only in part: the
// report fails the test that started the child, whether the child exited or was killed.
TEST(ServerProcessOutput, ASanitizerReportOnTheChildsErrorFailsTheTest) {
  const std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  for (const std::string report :
       {"==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010",
        "==7==ERROR: LeakSanitizer: detected memory leaks",
        "src/http/frame.cpp:41:17: runtime error: shift exponent 64 is too large"}) {
    SCOPED_TRACE(report);
    EXPECT_NONFATAL_FAILURE(
        run_process("/bin/sh", {"-c", "echo ordinary >&2; printf '%s\\n' \"$0\" >&2", report},
                    env),
        report);
    EXPECT_NONFATAL_FAILURE(
        {
          ServerProcess child("/bin/sh", env,
                              {"-c", "printf '%s\\n' \"$0\" >&2; echo reported; exec sleep 60",
                               report});
          ASSERT_TRUE(child.wait_for_output("reported"));
        },
        report);
  }
}

}  // namespace
}  // namespace kestro::testing_support
