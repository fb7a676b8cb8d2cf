#pragma once

// What a caught exception says, for the `error` field of the event that reports it.

#include <exception>
#include <string>

namespace kestro::logging {

// The exception's what(), or "unknown exception" when it is not a std::exception. `failure` is
// not null (std::current_exception() inside a catch block).
std::string exception_text(const std::exception_ptr& failure);

}  // namespace kestro::logging
