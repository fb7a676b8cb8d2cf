// The harness's child processes: their output is read while the test does something else, so a
// child that writes a lot never stops on a full pipe.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace kestro::testing_support
