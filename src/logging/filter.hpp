#pragma once

// Filter directives: comma-separated, each a level word (applies to every target) or
// `target=level` (applies to the target and to every target that starts with it). The longest
// matching target directive decides; a target no directive matches is dropped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace kestro::logging {

class Filter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };

  // nullopt when `text` is not valid directive syntax.
  static std::optional<Filter> parse(std::string_view text);

  bool allows(Level level, std::string_view target) const;
  // The most verbose level any directive allows.
  Level max_level() const;

 private:
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace kestro::logging
