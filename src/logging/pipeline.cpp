/*
 * Formats events as JSON or text lines and routes them either to a caller's sink or to a
 * standard-output writer thread, under one process-wide pipeline guarded by a shared mutex.
 * `install` builds the writer and records the filter's most verbose level in `g_max_level`, which
 * the inline fast check in `enabled` reads without a lock. `target_enabled` and `write_event` then
 * take the shared lock to consult the installed options. Formatting happens while that lock is
 * held, so an exclusive `install` or `reset_for_tests` never swaps the options under a writer.
 */
#include "logging/pipeline.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/json_text.hpp"
#include "logging/crash_flush.hpp"
#include "logging/line_writer.hpp"
#include "logging/log.hpp"

namespace kestro::logging {
namespace detail {
// Zero equals Off, so until install every level (Error is 1) fails the comparison in `enabled`,
// and no lookup or formatting happens.
std::atomic<std::uint8_t> g_max_level{0};
}  // namespace detail

namespace pipeline_local {
namespace {

// Target and message of the warning the writer emits after it had to drop lines; both formats use
// the same pair.
constexpr std::string_view kDropTarget = "kestro_logging";
constexpr std::string_view kDropMessage =
    "eventos de log descartados: la salida estándar no aceptaba más";

// Readers (enabled checks, writes, flush) share it; install and reset_for_tests take it
// exclusively.
std::shared_mutex g_mutex;
std::unique_ptr<PipelineOptions> g_pipeline;  // guarded by g_mutex
// Standard output's writer thread; none when the pipeline writes to a sink.
std::unique_ptr<LineWriter> g_writer;  // guarded by g_mutex

// A monostate value appends nothing; format_json_line skips absent fields before it writes the
// name and colon, so this is never reached with one.
void append_value_json(std::string& out, const Field::Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          common::append_json_string(out, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          common::append_json_int(out, x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          common::append_json_uint(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          common::append_json_double(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        }
      },
      v);
}

// Unlike the JSON form, strings go in raw, without quotes or escaping; numbers reuse the JSON
// number writers, so both formats print them alike.
void append_value_text(std::string& out, const Field::Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          out += x;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          common::append_json_int(out, x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          common::append_json_uint(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          common::append_json_double(out, x);
        }
      },
      v);
}

std::string format_line(const PipelineOptions& p, std::chrono::system_clock::time_point at,
                        Level level, std::string_view target, std::string_view message,
                        Fields fields) {
  return p.format == Format::Json ? format_json_line(at, level, target, message, fields)
                                  : format_text_line(at, level, target, message, fields, p.colour);
}

// Lines are queued and written by the writer's thread; `crash_fd` is where queued lines go if the
// process crashes. `drop_report` builds a line carrying the count of dropped lines in the
// pipeline's own format, so a JSON stream never gets a text line mixed in.
std::unique_ptr<LineWriter> stdout_writer(Format format, bool colour) {
  LineWriter::Options options;
  options.write = [](std::string_view bytes) { return write_all(STDOUT_FILENO, bytes); };
  options.crash_fd = STDOUT_FILENO;
  options.drop_report = [format, colour](std::uint64_t dropped) {
    const auto now = std::chrono::system_clock::now();
    const Fields fields = {{"dropped", dropped}};
    return format == Format::Json
               ? format_json_line(now, Level::Warn, kDropTarget, kDropMessage, fields)
               : format_text_line(now, Level::Warn, kDropTarget, kDropMessage, fields, colour);
  };
  return std::make_unique<LineWriter>(std::move(options));
}

}  // namespace
}  // namespace pipeline_local

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the enum, such as a cast from an out-of-range byte.
  return "OFF";
}

std::string format_timestamp_micros(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(at.time_since_epoch()).count();
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For
  // example, -1 µs gives secs 0 and frac -1, which are corrected to secs -1 and frac 999999, that
  // is 1969-12-31T23:59:59.999999Z.
  std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  long frac = static_cast<long>(micros % 1'000'000);
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // A four-digit year takes 27 characters; the spare room covers wider year values.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::string format_json_line(std::chrono::system_clock::time_point at, Level level,
                             std::string_view target, std::string_view message, Fields fields) {
  std::string out;
  out.reserve(128 + message.size());
  out += "{\"timestamp\":\"";
  out += format_timestamp_micros(at);
  out += "\",\"level\":\"";
  out += level_name(level);
  // The message is the first member of the "fields" object, ahead of the caller's fields; the
  // target follows after the object closes.
  out += "\",\"fields\":{\"message\":";
  common::append_json_string(out, message);
  for (const Field& f : fields) {
    if (f.is_absent()) continue;
    out.push_back(',');
    common::append_json_string(out, f.name());
    out.push_back(':');
    pipeline_local::append_value_json(out, f.value());
  }
  out += "},\"target\":";
  common::append_json_string(out, target);
  out.push_back('}');
  return out;
}

std::string format_text_line(std::chrono::system_clock::time_point at, Level level,
                             std::string_view target, std::string_view message, Fields fields,
                             bool colour) {
  // Escape sequences are added only when `colour` is set; without it, the line has the same layout
  // in plain text.
  static constexpr std::string_view kReset = "\x1b[0m";
  static constexpr std::string_view kDim = "\x1b[2m";
  static constexpr std::string_view kItalic = "\x1b[3m";
  std::string_view level_colour;
  switch (level) {
    case Level::Error: level_colour = "\x1b[31m"; break;
    case Level::Warn: level_colour = "\x1b[33m"; break;
    case Level::Info: level_colour = "\x1b[32m"; break;
    case Level::Debug: level_colour = "\x1b[34m"; break;
    case Level::Trace: level_colour = "\x1b[35m"; break;
    case Level::Off: break;
  }
  std::string out;
  if (colour) out += kDim;
  out += format_timestamp_micros(at);
  if (colour) out += kReset;
  out.push_back(' ');
  std::string_view name = level_name(level);
  if (colour) out += level_colour;
  // Right-aligns the level name in five columns: "INFO" gets one leading space, "ERROR" gets none.
  out.append(5 - std::min<std::size_t>(5, name.size()), ' ');
  out += name;
  if (colour) out += kReset;
  out.push_back(' ');
  if (colour) out += kDim;
  out += target;
  out.push_back(':');
  if (colour) out += kReset;
  out.push_back(' ');
  out += message;
  // Fields follow as space-separated name=value pairs, in the order given; absent optionals leave
  // no trace.
  for (const Field& f : fields) {
    if (f.is_absent()) continue;
    out.push_back(' ');
    if (colour) out += kItalic;
    out += f.name();
    if (colour) out += kReset;
    out.push_back('=');
    pipeline_local::append_value_text(out, f.value());
  }
  return out;
}

bool install(PipelineOptions options) {
  std::unique_lock lock(pipeline_local::g_mutex);
  if (pipeline_local::g_pipeline) return false;
  // The filter is read before `options` is moved into the pipeline.
  const Level max = options.filter.max_level();
  // With a sink, no writer thread or crash hook is created, and write_event hands each line to the
  // sink synchronously.
  if (!options.sink) {
    pipeline_local::g_writer = pipeline_local::stdout_writer(options.format, options.colour);
    // The queue holds the last lines before a crash: they must not die with it.
    install_crash_flush();
  }
  pipeline_local::g_pipeline = std::make_unique<PipelineOptions>(std::move(options));
  // Stored last, under the exclusive lock, so the fast check passes only once the options are in
  // place. A second install returns false before touching any state.
  detail::g_max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
  return true;
}

bool flush(std::chrono::milliseconds limit) {
  std::shared_lock lock(pipeline_local::g_mutex);
  // True at once when there is no writer: with a sink, or before install, nothing is queued.
  return !pipeline_local::g_writer || pipeline_local::g_writer->flush(limit);
}

void reset_for_tests() {
  std::unique_lock lock(pipeline_local::g_mutex);
  // Clearing the level back to zero makes the fast check reject every event again, as before the
  // first install.
  pipeline_local::g_writer.reset();
  pipeline_local::g_pipeline.reset();
  detail::g_max_level.store(0, std::memory_order_relaxed);
}

namespace detail {

bool target_enabled(Level level, std::string_view target) {
  std::shared_lock lock(pipeline_local::g_mutex);
  return pipeline_local::g_pipeline && pipeline_local::g_pipeline->filter.allows(level, target);
}

void write_event(Level level, std::string_view target, std::string_view message, Fields fields) {
  // The timestamp is taken before waiting for the lock, so contention does not shift it.
  const auto now = std::chrono::system_clock::now();
  std::shared_lock lock(pipeline_local::g_mutex);
  if (!pipeline_local::g_pipeline) return;
  // Formatted under the shared lock, because the options, including format and colour, change only
  // under the exclusive lock.
  const std::string line =
      pipeline_local::format_line(*pipeline_local::g_pipeline, now, level, target, message, fields);
  if (pipeline_local::g_writer) {
    pipeline_local::g_writer->push(line);
  } else if (pipeline_local::g_pipeline->sink) {
    pipeline_local::g_pipeline->sink(line);
  } else {
    // The writer is gone: the process is exiting. Late events go out directly.
    (void)write_all(STDOUT_FILENO, line + '\n');
  }
}

}  // namespace detail
}  // namespace kestro::logging
