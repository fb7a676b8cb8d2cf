/*
 * Counts the CPUs in this process's affinity mask, falls back to the machine's hardware
 * concurrency, and never returns less than one.
 */
#include "server/cores.hpp"

#include <sched.h>

#include <thread>

namespace kestro::server {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all == 0 ? 1 : all;
}

}  // namespace kestro::server
