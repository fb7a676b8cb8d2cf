#pragma once

// The shared application state: what start-up built, handed to the router once and read by
// handlers for as long as the server runs. Members arrive with the adapters they hold.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::api {

enum class ReleaseChannel : std::uint8_t { Stable, Rc, Dev };

// "stable", "rc", "dev".
std::string_view release_channel_name(ReleaseChannel channel);

struct AppState {
  // Build identity, reported by GET /info.
  std::string version;
  std::string commit;  // 40 lower-case hexadecimal digits of the source revision
  std::string built_at;
  ReleaseChannel release_channel = ReleaseChannel::Rc;
};

}  // namespace kestro::api
