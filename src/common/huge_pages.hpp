#pragma once

// Filling tens of megabytes of fresh memory takes one page fault per 4 KiB page, and on a
// virtual machine each fault is dear. One 2 MiB page replaces 512 of them.

#include <string>

namespace kestro::common {

// Asks the kernel to back the unused capacity of `buffer` with huge pages where it can. A hint
// only: nothing changes where transparent huge pages are off, and memory not yet written stays
// unallocated either way.
void advise_huge_pages(std::string& buffer);

}  // namespace kestro::common
