/*
 * Renders a StartupError as its exit report, with the outermost message first and its causes below
 * it.
 */
#include "server/startup_error.hpp"

#include <cstdio>

namespace kestro::server {

std::string format_exit_report(const StartupError& error) {
  const auto& chain = error.chain();
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) {
    out += "    " + chain[1] + "\n";
    return out;
  }
  // With three messages the causes are numbered 0 and 1, each index right-aligned in five columns.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    char index[32];
    std::snprintf(index, sizeof index, "%5zu: ", i - 1);
    out += index + chain[i] + "\n";
  }
  return out;
}

}  // namespace kestro::server
