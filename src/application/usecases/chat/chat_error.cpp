/*
 * Gives the chat use cases a repository error's display text to log.
 */
#include "application/usecases/chat/chat_error.hpp"

namespace kestro::app {

std::string chat_error_from_repository(const RepositoryError& error) { return error.display(); }

}  // namespace kestro::app
