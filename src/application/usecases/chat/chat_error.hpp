#pragma once

// Repository failures as the chat, cost-estimate, model-preference and console-list use cases
// carry them: the repository error's display text, which they log as `reason`.

#include <string>

#include "application/ports/repository_error.hpp"

namespace kestro::app {

std::string chat_error_from_repository(const RepositoryError& error);

}  // namespace kestro::app
