#pragma once

namespace kestro::server {

// The cores this process may run on: its CPU affinity, so a server started under `taskset` runs
// one I/O thread per core it was given rather than per core of the machine. At least 1.
unsigned usable_cores();

}  // namespace kestro::server
