#pragma once

// Every connection is an open file, and a proxied request holds two (its client's and its
// provider's), so the soft limit service managers give by default (1024) refuses connections
// long before a thousand concurrent clients. The hard limit is what the operator allows.

#include <cstdint>

namespace kestro::server {

// Raises this process's soft limit on open files to its hard limit; the soft limit in force
// afterwards (unchanged when it cannot be raised).
std::uint64_t raise_open_file_limit();

}  // namespace kestro::server
