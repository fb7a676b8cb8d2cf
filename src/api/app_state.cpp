#include "api/app_state.hpp"

#include <utility>

namespace kestro::api {

std::string_view release_channel_name(ReleaseChannel channel) {
  switch (channel) {
    case ReleaseChannel::Stable: return "stable";
    case ReleaseChannel::Rc: return "rc";
    case ReleaseChannel::Dev: return "dev";
  }
  std::unreachable();
}

}  // namespace kestro::api
