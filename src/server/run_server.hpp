#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/startup_error.hpp"

namespace kestro::server {

using Outcome = std::expected<void, StartupError>;

// The asynchronous main: checks the command line (`args` without the program name), then serves
// or runs the rekey mode. A usage error ends the process with status 1 from here.
boost::asio::awaitable<Outcome> run_server(std::vector<std::string> args);

// The usage text for an unknown subcommand, exactly as written to standard error.
std::string usage_text(const std::string& argument);

}  // namespace kestro::server
