/*
 * Maps each probe status to its lowercase text.
 */
#include "application/ports/readiness_probe.hpp"

#include <utility>

namespace kestro::app {

std::string_view probe_status_text(ProbeStatus status) {
  switch (status) {
    case ProbeStatus::Ok:
      return "ok";
    case ProbeStatus::Warn:
      return "warn";
    case ProbeStatus::Fail:
      return "fail";
  }
  // Reached only by a value outside the three enumerators, which is undefined behaviour.
  std::unreachable();
}

}  // namespace kestro::app
