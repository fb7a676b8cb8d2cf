#pragma once

// Runs the kestro-server executable as a child process with exactly the given environment (no
// shell in between, so values may hold any character) and collects its exit status and output.

#include <string>
#include <vector>

namespace kestro::testing_support {

struct ProcessResult {
  int status = -1;  // the exit status; -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// `env` holds "NAME=value" entries; nothing else is inherited.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env);

}  // namespace kestro::testing_support
