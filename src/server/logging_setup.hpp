#pragma once

#include "server/config.hpp"

namespace kestro::server {

// Installs the process-wide log pipeline from the configuration: the filter of `log_level`, JSON
// or text lines on standard output, colours for text unless NO_COLOR is set and not empty.
void init_logging(const ServerConfig& config);

}  // namespace kestro::server
