/*
 * Installs a trace-level logging pipeline whose sink appends each written line to lines_, and
 * parses those JSON lines into CapturedEvent values on each events() call; logging is reset on
 * both construction and destruction.
 */
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "logging/filter.hpp"
#include "logging/pipeline.hpp"

namespace kestro::testing_support {

LogCapture::LogCapture() {
  logging::reset_for_tests();
  logging::PipelineOptions options;
  options.filter = *logging::Filter::parse("trace");
  options.sink = [this](std::string_view line) { lines_.emplace_back(line); };
  EXPECT_TRUE(logging::install(std::move(options)));
}

LogCapture::~LogCapture() { logging::reset_for_tests(); }

std::vector<CapturedEvent> LogCapture::events() const {
  std::vector<CapturedEvent> out;
  for (const auto& line : lines_) {
    // as_object and at throw if a line is not an object with these keys.
    const auto json = boost::json::parse(line).as_object();
    CapturedEvent event;
    event.level = json.at("level").as_string().c_str();
    event.target = json.at("target").as_string().c_str();
    for (const auto& [key, value] : json.at("fields").as_object()) {
      // Strings are taken unquoted; any other value keeps its JSON text, so 42 becomes "42" and
      // true becomes "true".
      std::string text = value.is_string() ? std::string(value.as_string().c_str())
                                           : boost::json::serialize(value);
      if (key == "message") {
        event.message = std::move(text);
      } else {
        event.fields[std::string(key)] = std::move(text);
      }
    }
    out.push_back(std::move(event));
  }
  return out;
}

}  // namespace kestro::testing_support
