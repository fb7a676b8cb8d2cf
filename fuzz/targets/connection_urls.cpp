// The Redis and PostgreSQL URL parsers: the first byte picks one, the rest is the URL. An accepted
// Redis URL names a host or a socket.

#include "fuzz_check.hpp"
#include "infra/pg/url.hpp"
#include "infra/redis/redis_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view url = kestro::fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto info = kestro::infra::redis::parse_redis_url(url);
    if (info) {
      using Transport = kestro::infra::redis::ConnectionInfo::Transport;
      kestro::fuzz::check(info->transport == Transport::Unix ? !info->socket_path.empty()
                                                             : !info->host.empty(),
                          "an accepted Redis URL names where to connect");
      (void)info->endpoint();
    }
  } else {
    (void)kestro::infra::pg::check_connection_url(url);
  }
  return 0;
}
