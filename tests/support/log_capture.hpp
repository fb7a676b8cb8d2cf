#pragma once

// Captures every log event written while it lives (all targets, every level), parsed back from
// the JSON lines the pipeline writes, so a test can check level, target, message and fields.

#include <map>
#include <string>
#include <vector>

namespace kestro::testing_support {

struct CapturedEvent {
  std::string level;  // "ERROR", "WARN", ...
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;  // values as JSON text, strings unquoted
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const;

 private:
  std::vector<std::string> lines_;
};

}  // namespace kestro::testing_support
