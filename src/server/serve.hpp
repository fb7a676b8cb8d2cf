#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "server/startup_error.hpp"

namespace kestro::server {

// Serve mode: the start-up sequence, then serving until a stop signal.
boost::asio::awaitable<std::expected<void, StartupError>> serve();

// Rekey mode: re-seals stored secrets under the current key version.
boost::asio::awaitable<std::expected<void, StartupError>> rekey();

}  // namespace kestro::server
