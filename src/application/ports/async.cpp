#include "application/ports/async.hpp"

#include <type_traits>

#include <boost/asio/awaitable.hpp>

// The forward declarations above must name the very type Asio defines.
static_assert(std::is_same_v<kestro::app::Awaitable<int>, boost::asio::awaitable<int>>);
