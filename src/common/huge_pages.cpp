#include "common/huge_pages.hpp"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace kestro::common {

void advise_huge_pages(std::string& buffer) {
  static const auto kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(buffer.data());
  // Only whole pages past what is written, all inside the buffer.
  const std::uintptr_t begin = (base + buffer.size() + kPage - 1) / kPage * kPage;
  const std::uintptr_t end = (base + buffer.capacity()) / kPage * kPage;
  if (end <= begin) return;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace kestro::common
