// The process's open-file limit is raised to what the operator allows before serving.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "server/open_file_limit.hpp"

namespace kestro::server {
namespace {

rlimit open_file_limit() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  return limit;
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  const rlimit before = open_file_limit();
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 256) {
    GTEST_SKIP() << "needs a finite hard limit above 256";
  }
  // Lowered the way a service manager's default leaves it.
  const rlimit lowered{256, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_EQ(raise_open_file_limit(), before.rlim_max);
  EXPECT_EQ(open_file_limit().rlim_cur, before.rlim_max);
  EXPECT_EQ(open_file_limit().rlim_max, before.rlim_max);
  // Already at the hard limit: nothing changes.
  EXPECT_EQ(raise_open_file_limit(), before.rlim_max);
}

}  // namespace
}  // namespace kestro::server
