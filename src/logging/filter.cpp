/*
 * Parses comma-separated directives into a list sorted longest target first, keeping only the last
 * directive per target, so allows can stop at the first prefix match; max_level reports the most
 * verbose level any directive permits.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <cctype>

namespace kestro::logging {
namespace filter_local {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

bool is_target_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == ':' || c == '.' || c == '-';
}

}  // namespace
}  // namespace filter_local

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t pos = 0;
  // Using <= lets the segment after the last comma run too; an empty text makes one empty pass,
  // leaving no directives, so allows refuses every target.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view directive = filter_local::trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (directive.empty()) continue;  // "info," and ",," carry no directive
    std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      auto level = filter_local::parse_level(directive);
      if (!level) return std::nullopt;
      // An empty target is a prefix of every target, so this directive matches whatever no longer
      // target does.
      filter.directives_.push_back({"", *level});
      continue;
    }
    std::string_view target = filter_local::trim(directive.substr(0, eq));
    auto level = filter_local::parse_level(filter_local::trim(directive.substr(eq + 1)));
    // Spaces around = are trimmed; a target may hold only letters, digits, _, :, . and -, and an
    // unknown level word fails the whole parse.
    if (!level || target.empty() ||
        !std::all_of(target.begin(), target.end(), filter_local::is_target_char)) {
      return std::nullopt;
    }
    filter.directives_.push_back({std::string(target), *level});
  }
  // Longest target first, so the most specific directive is found first. A later directive for
  // the same target replaces an earlier one.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  std::vector<Directive> unique;
  // Walking backwards keeps the last directive given for each target: "info,warn" leaves only
  // warn.
  for (auto it = filter.directives_.rbegin(); it != filter.directives_.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(),
                            [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  // The reverse walk inverted the order, so sorting again restores longest target first.
  std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  filter.directives_ = std::move(unique);
  return filter;
}

bool Filter::allows(Level level, std::string_view target) const {
  // A message at Off is never emitted, whatever the directives say.
  if (level == Level::Off) return false;
  for (const Directive& d : directives_) {
    // Plain string prefix, so "db" also matches "dbx"; with "db=warn,db::pool=debug", target
    // "db::pool::x" meets db::pool first and is judged by debug.
    if (target.starts_with(d.target)) return level <= d.level;
  }
  return false;
}

// Starting at Off means a filter with no directives reports Off.
Level Filter::max_level() const {
  Level max = Level::Off;
  for (const Directive& d : directives_) max = std::max(max, d.level);
  return max;
}

}  // namespace kestro::logging
