/*
 * Rethrows the stored exception to read its message, with a fixed text for non-standard types.
 */
#include "logging/exception_text.hpp"

namespace kestro::logging {

std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace kestro::logging
