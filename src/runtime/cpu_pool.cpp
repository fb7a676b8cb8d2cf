#include "runtime/cpu_pool.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/resource.h>
#include <unistd.h>

namespace kestro::runtime::detail {

namespace cpu_pool_local {
namespace {
// Nice 10 against the I/O threads' 0: about a tenth of their CPU share when both want a core.
constexpr int kPoolNiceness = 10;
constexpr int kLowestPriority = 19;
}  // namespace
}  // namespace cpu_pool_local

void lower_thread_priority_once() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  // Best effort: a thread that keeps its priority still hashes correctly.
  (void)::setpriority(
      PRIO_PROCESS, tid,
      std::min(current + cpu_pool_local::kPoolNiceness, cpu_pool_local::kLowestPriority));
}

}  // namespace kestro::runtime::detail
