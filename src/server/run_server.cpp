/*
 * Sends the command line to serve mode or rekey mode; any other first argument gets a usage
 * message.
 */
#include "server/run_server.hpp"

#include <cstdio>
#include <cstdlib>

#include "server/serve.hpp"

namespace kestro::server {

std::string usage_text(const std::string& argument) {
  return "uso: kestro-server [rekey]\nsubcomando desconocido: " + argument + "\n";
}

boost::asio::awaitable<Outcome> run_server(std::vector<std::string> args) {
  if (args.empty()) {
    Outcome served = co_await serve();
    co_return served;
  }
  if (args.front() == "rekey") {
    Outcome rekeyed = co_await rekey();
    co_return rekeyed;
  }
  const std::string text = usage_text(args.front());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // _Exit skips destructors and exit handlers, hence the explicit flush before it.
  std::_Exit(1);
}

}  // namespace kestro::server
