// kestro-mock-provider [--listen HOST:PORT] [--chunks N] [--chunk-bytes N] [--delay-ms N]
//                      [--threads N]
// Serves the mock provider's default answers until SIGINT or SIGTERM; prints its base URL first.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "support/mock_provider/mock_provider.hpp"

namespace {

int usage() {
  std::cerr << "usage: kestro-mock-provider [--listen HOST:PORT] [--chunks N] [--chunk-bytes N] "
               "[--delay-ms N] [--threads N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kestro::testing_support::MockProvider::Options options;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string_view flag = argv[i];
      if (i + 1 >= argc) return usage();
      const std::string value = argv[++i];
      if (flag == "--listen") {
        const auto colon = value.rfind(':');
        if (colon == std::string::npos) return usage();
        options.address = value.substr(0, colon);
        options.port = static_cast<std::uint16_t>(std::stoul(value.substr(colon + 1)));
      } else if (flag == "--chunks") {
        options.chunks = std::stoul(value);
      } else if (flag == "--chunk-bytes") {
        options.chunk_bytes = std::stoul(value);
      } else if (flag == "--delay-ms") {
        options.chunk_delay = std::chrono::milliseconds(std::stoul(value));
      } else if (flag == "--threads") {
        options.threads = static_cast<unsigned>(std::stoul(value));
      } else {
        return usage();
      }
    }
  } catch (const std::exception&) {
    return usage();
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

  auto mock = kestro::testing_support::MockProvider::start(options);
  if (!mock) {
    std::cerr << mock.error() << "\n";
    return 1;
  }
  std::cout << (*mock)->base_url() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  (*mock)->stop();
  return 0;
}
