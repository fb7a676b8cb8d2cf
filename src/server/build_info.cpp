/*
 * Fills an AppState with kServerVersion, KESTRO_BUILD_COMMIT, an empty build time and the Rc
 * release channel.
 */
#include "server/build_info.hpp"

#include "server/build_commit.hpp"

namespace kestro::server {

api::AppState build_identity() {
  api::AppState state;
  state.version = std::string(kServerVersion);
  state.commit = KESTRO_BUILD_COMMIT;
  state.built_at = "";
  state.release_channel = api::ReleaseChannel::Rc;
  return state;
}

}  // namespace kestro::server
