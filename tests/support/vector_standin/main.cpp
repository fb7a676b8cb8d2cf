// kestro-vector-standin [host:port]: the in-memory vector server on its own, for local runs
// without a real one. Serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <string>

#include "support/vector_standin/vector_standin.hpp"

int main(int argc, char** argv) {
  using kestro::testing_support::VectorStandin;
  if (argc > 2) {
    std::fprintf(stderr, "uso: kestro-vector-standin [host:puerto]\n");
    return 1;
  }
  // Blocked before gRPC starts its threads, so they inherit the mask and sigwait gets them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  VectorStandin::Options options;
  options.address = argc == 2 ? argv[1] : "127.0.0.1:6334";
  auto standin = VectorStandin::start(options);
  if (!standin) {
    std::fprintf(stderr, "kestro-vector-standin: %s\n", standin.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "kestro-vector-standin listening on %s (port %u)\n",
               options.address.c_str(), static_cast<unsigned>((*standin)->port()));

  int received = 0;
  sigwait(&signals, &received);
  (*standin)->stop();
  return 0;
}
