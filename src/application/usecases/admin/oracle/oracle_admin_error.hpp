#pragma once

// The one failure of the catalog-oracle administration: its routes and the catalog sync.

#include <string>
#include <utility>

namespace kestro::app {

struct OracleAdminError {
  enum class Kind { NotFound, ProposalAlreadyDecided, CommentRequired, CommentTooLong, Backend };

  Kind kind = Kind::Backend;
  std::string detail;  // Backend: the failing port's display text, for the log only

  static OracleAdminError not_found() { return {Kind::NotFound, {}}; }
  static OracleAdminError proposal_already_decided() { return {Kind::ProposalAlreadyDecided, {}}; }
  static OracleAdminError comment_required() { return {Kind::CommentRequired, {}}; }
  static OracleAdminError comment_too_long() { return {Kind::CommentTooLong, {}}; }
  static OracleAdminError backend(std::string text) { return {Kind::Backend, std::move(text)}; }

  friend bool operator==(const OracleAdminError&, const OracleAdminError&) = default;
};

}  // namespace kestro::app
