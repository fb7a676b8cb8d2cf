#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "logging/filter.hpp"

namespace kestro::logging {

enum class Format { Json, Text };

struct PipelineOptions {
  Filter filter;
  Format format = Format::Json;
  bool colour = false;  // Text only
  // Where lines go, synchronously; when empty, standard output through a writer thread
  // (logging/line_writer.hpp), whose queue a crash writes out (logging/crash_flush.hpp). Tests
  // capture lines here.
  std::function<void(std::string_view line)> sink;
};

// Installs the process-wide pipeline. Returns false when one is already installed.
bool install(PipelineOptions options);

// Waits until the events emitted so far are on standard output, at most `limit` (an output
// nobody reads must not hold the process forever); false when they were not. The process calls
// it before it exits.
bool flush(std::chrono::milliseconds limit);

// For tests: drops the installed pipeline so another can be installed.
void reset_for_tests();

// Formats one event exactly as the pipeline writes it (without the trailing line feed).
std::string format_json_line(std::chrono::system_clock::time_point at, Level level,
                             std::string_view target, std::string_view message, Fields fields);
std::string format_text_line(std::chrono::system_clock::time_point at, Level level,
                             std::string_view target, std::string_view message, Fields fields,
                             bool colour);

// RFC 3339 UTC with exactly six fraction digits and "Z".
std::string format_timestamp_micros(std::chrono::system_clock::time_point at);

}  // namespace kestro::logging
