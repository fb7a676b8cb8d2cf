#include "server/logging_setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "logging/pipeline.hpp"

namespace kestro::server {

void init_logging(const ServerConfig& config) {
  logging::PipelineOptions options;
  // Already validated by load_server_config; "info" only guards against a filter built elsewhere.
  auto filter = logging::Filter::parse(config.log_level);
  options.filter = filter ? std::move(*filter) : *logging::Filter::parse("info");
  if (config.log_format == LogFormat::Text) {
    options.format = logging::Format::Text;
    options.colour = !config.no_color;
  }
  if (!logging::install(std::move(options))) {
    std::fputs("failed to set global default subscriber\n", stderr);
    std::abort();
  }
}

}  // namespace kestro::server
