/*
 * Checks a request's content type and size before any JSON is decoded, logs refused bodies, and
 * builds the plain-text 413 and 500 answers. The helpers in the unnamed namespace parse the media
 * type loosely, by token and case-insensitive compare, and only is_json_content_type and
 * is_json_upload use them.
 */
#include "api/json/body.hpp"

#include <cctype>

#include "logging/log.hpp"

namespace kestro::api::json {

namespace body_local {
namespace {

// The one text of the plain-text 413, used both for raw-body routes and for bodies refused unread.
constexpr std::string_view kBufferLimitText =
    "Failed to buffer the request body: length limit exceeded";

// The token characters allowed in a media type and subtype: letters, digits and these symbols.
bool is_tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// Only spaces and tabs are trimmed; other whitespace stays and then fails the token check.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace body_local

// Example: " Application/Vnd.API+JSON ; q=1" gives type "Application" and subtype "Vnd.API+JSON";
// the last '+' sits at 7 and the suffix "JSON" matches, so the result is true. "application/+json"
// fails because plus is 0, and "application/json/x" fails because '/' is not a token character.
bool is_json_content_type(std::string_view value) {
  const std::string_view media = body_local::trim_ows(value.substr(0, value.find(';')));
  const std::size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (!body_local::is_token(type) || !body_local::is_token(subtype) ||
      !body_local::iequals(type, "application"))
    return false;
  if (body_local::iequals(subtype, "json")) return true;
  // Structured-syntax suffix: application/vnd.example+json, application/merge-patch+json.
  const std::size_t plus = subtype.rfind('+');
  return plus != std::string_view::npos && plus != 0 &&
         body_local::iequals(subtype.substr(plus + 1), "json");
}

// Stricter than is_json_content_type: "application/merge-patch+json" counts as a raw document
// here.
bool is_json_upload(std::string_view content_type) {
  return body_local::iequals(body_local::trim_ows(content_type.substr(0, content_type.find(';'))),
                             "application/json");
}

void log_rejected_body(const DecodeError& error) {
  logging::debug("api.json", "cuerpo JSON rechazado", {{"reason", error.detail}});
}

std::optional<ApiError> check_json_request(std::optional<std::string_view> content_type,
                                           std::string_view body) {
  // The content type is checked before the size, so an oversized body with the wrong type gets the
  // content-type error.
  if (!content_type || !is_json_content_type(*content_type)) {
    return json_rejection_error(JsonRejection::MissingContentType);
  }
  if (body.size() > kBodyLimit) return json_rejection_error(JsonRejection::BodyNotRead);
  return std::nullopt;
}

std::optional<PlainResponse> raw_body_too_large(std::string_view body) {
  // 2,097,152 bytes passes; 2,097,153 gets the 413.
  if (body.size() <= kBodyLimit) return std::nullopt;
  return body_limit_exceeded();
}

PlainResponse body_limit_exceeded() {
  return PlainResponse{
      413, std::string(kPlainTextContentType), std::string(body_local::kBufferLimitText), {}};
}

PlainResponse serialization_failure_response(const WriteError& error) {
  return PlainResponse{500, std::string(kPlainTextContentType), error.text, {}};
}

}  // namespace kestro::api::json
