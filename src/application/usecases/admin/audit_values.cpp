/*
 * Builds the compact JSON text stored as an audit entry's previous or new value, with one function
 * per audited domain type. Most builders chain calls on a local ObjectWriter, which opens the
 * object when constructed, puts a comma before every member after the first, and closes it in
 * finish. Nested arrays of objects are assembled first and embedded with raw. Optional fields are
 * written as null rather than left out, so each builder always emits the same member set. The
 * user, changed-fields and ownership-transfer builders concatenate their text directly, and the
 * user email goes through its own escaping routine.
 */
#include "application/usecases/admin/audit_values.hpp"

#include <cstdint>
#include <optional>

#include "common/json_text.hpp"
#include "common/unicode.hpp"

namespace kestro::app {
namespace audit_values_local {
namespace {

// Writes one JSON object, members in the order they are added.
class ObjectWriter {
 public:
  // The opening brace makes out_ one byte long, which key() takes to mean that no member has been
  // written yet.
  ObjectWriter() { out_.push_back('{'); }

  ObjectWriter& text(std::string_view name, std::string_view value) {
    key(name);
    common::append_json_string(out_, value);
    return *this;
  }
  // An absent value is written as `"name":null`, so the member is always present.
  ObjectWriter& optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return null(name);
    return text(name, *value);
  }
  ObjectWriter& integer(std::string_view name, std::int64_t value) {
    key(name);
    common::append_json_int(out_, value);
    return *this;
  }
  ObjectWriter& boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
    return *this;
  }
  ObjectWriter& null(std::string_view name) {
    key(name);
    out_ += "null";
    return *this;
  }
  // An empty span gives `[]`. Commas go only between elements, so {"a","b"} gives `["a","b"]`.
  ObjectWriter& texts(std::string_view name, std::span<const std::string> values) {
    key(name);
    out_.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_.push_back(',');
      common::append_json_string(out_, values[i]);
    }
    out_.push_back(']');
    return *this;
  }
  // `json` must already be a complete JSON value.
  ObjectWriter& raw(std::string_view name, std::string_view json) {
    // The text is appended unchecked, so a malformed `json` makes the whole object malformed.
    key(name);
    out_ += json;
    return *this;
  }

  // Moves the buffer out, so this is meant to be the last call on a writer.
  std::string finish() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  // Once a member exists, out_ is longer than the single "{", so every member but the first gets a
  // leading comma. For example, adding "b" after `{"a":1` gives `{"a":1,"b":`.
  void key(std::string_view name) {
    if (out_.size() > 1) out_.push_back(',');
    common::append_json_string(out_, name);
    out_.push_back(':');
  }

  // The object text being built. It starts as "{" and only grows until finish.
  std::string out_;
};

// The address escaping of the user audit value: like JSON, but every C0 and C1 control and DEL
// becomes \u00XX (a form feed too), with only tab, line feed and carriage return kept short.
void append_audit_email(std::string& out, std::string_view email) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape_code = [&](char32_t c) {
    out += "\\u00";
    out.push_back(kHex[(c >> 4) & 0xF]);
    out.push_back(kHex[c & 0xF]);
  };
  out.push_back('"');
  for (std::size_t pos = 0; pos < email.size();) {
    const auto decoded = common::decode_code_point(email, pos);
    if (!decoded) {  // not UTF-8: pass the byte through, as the rest of the text
      // Advances by a single byte, so decoding restarts at the next byte.
      out.push_back(email[pos++]);
      continue;
    }
    const char32_t c = decoded->code_point;
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
          escape_code(c);
        } else {
          // Every other character, non-ASCII included, is copied as its original UTF-8 bytes.
          out.append(email.substr(pos, decoded->length));
        }
    }
    // Advances by the decoded length, so a multi-byte character is consumed whole.
    pos += decoded->length;
  }
  out.push_back('"');
}

}  // namespace
}  // namespace audit_values_local

std::string api_key_audit_value(const domain::ApiKey& key) {
  audit_values_local::ObjectWriter w;
  // Call order fixes member order: label, scopes, ip_allowlist, then the members below.
  w.text("label", key.label).texts("scopes", key.scopes).texts("ip_allowlist", key.ip_allowlist);
  w.optional_text("max_tier", key.max_tier);
  // An unset limit is written as null instead of being omitted.
  if (key.rate_limit_rpm) {
    w.integer("rate_limit_rpm", *key.rate_limit_rpm);
  } else {
    w.null("rate_limit_rpm");
  }
  w.text("status", key.status.text());
  return w.finish();
}

std::string credential_audit_value(const domain::ProviderCredential& credential) {
  return audit_values_local::ObjectWriter()
      .text("provider_id", credential.provider_id.view())
      .text("label", credential.label)
      .text("status", credential.status.text())
      .text("crypto_purpose", credential.crypto_purpose)
      .finish();
}

std::string document_audit_value(const domain::Document& document) {
  return audit_values_local::ObjectWriter()
      .text("title", document.title)
      .text("mime_type", document.mime_type)
      .integer("size_bytes", document.size_bytes)
      .text("status", document.status.text())
      .finish();
}

std::string knowledge_space_audit_value(const domain::KnowledgeSpace& space) {
  audit_values_local::ObjectWriter w;
  w.text("name", space.name);
  // A space with no embedding model records null for the member.
  if (space.embedding_model_id) {
    w.text("embedding_model_id", space.embedding_model_id->view());
  } else {
    w.null("embedding_model_id");
  }
  return w.finish();
}

std::string provider_audit_value(const domain::Provider& provider) {
  return audit_values_local::ObjectWriter()
      .text("name", provider.name)
      .text("kind", domain::ProviderKind(domain::ProviderKind::OpenaiCompatible).text())
      .text("base_url", provider.base_url)
      .text("status", provider.status.text())
      .finish();
}

std::string security_policy_audit_value(const domain::SecurityPolicy& policy) {
  return audit_values_local::ObjectWriter()
      .text("pii_mode", policy.pii_mode.text())
      .text("prompt_injection_mode", policy.prompt_injection_mode.text())
      .text("content_safety_mode", policy.content_safety_mode.text())
      .text("rag_exfiltration_mode", policy.rag_exfiltration_mode.text())
      .text("output_policy_mode", policy.output_policy_mode.text())
      .finish();
}

std::string security_rule_audit_value(const domain::SecurityRule& rule) {
  return audit_values_local::ObjectWriter()
      .text("family", rule.family.text())
      .text("name", rule.name)
      .text("severity", rule.severity.text())
      .boolean("enabled", rule.enabled)
      .finish();
}

std::string webhook_audit_value(const domain::Webhook& webhook) {
  return audit_values_local::ObjectWriter()
      .text("name", webhook.name)
      .text("target_url", webhook.target_url)
      .texts("events", webhook.events)
      .text("status", webhook.status.text())
      .text("crypto_purpose", webhook.crypto_purpose)
      .finish();
}

// The provider and model lists are each built into their own array text and then embedded
// unchanged through raw. An empty list gives "[]".
std::string oracle_audit_value(const domain::CuratedCatalog& catalog) {
  std::string providers = "[";
  for (const auto& p : catalog.providers) {
    // The opening "[" alone has size 1, so only the second and later objects get a leading comma.
    if (providers.size() > 1) providers.push_back(',');
    providers += audit_values_local::ObjectWriter()
                     .text("external_id", p.external_id)
                     .text("display_name", p.display_name)
                     .text("auth_type", p.auth_type)
                     .text("base_url_default", p.base_url_default)
                     .finish();
  }
  providers.push_back(']');
  std::string models = "[";
  for (const auto& m : catalog.models) {
    if (models.size() > 1) models.push_back(',');
    audit_values_local::ObjectWriter w;
    w.text("provider_external_id", m.provider_external_id)
        .text("external_name", m.external_name)
        .text("display_name", m.display_name)
        .text("status", m.status)
        .text("default_tier", m.default_tier);
    if (m.context_window) {
      w.integer("context_window", *m.context_window);
    } else {
      w.null("context_window");
    }
    // Every model entry is marked with source "curated", whatever the catalog holds.
    w.text("source", "curated");
    models += w.finish();
  }
  models.push_back(']');
  return audit_values_local::ObjectWriter()
      .text("version", catalog.version)
      .raw("providers", providers)
      .raw("models", models)
      .finish();
}

// The email goes through append_audit_email. The role text is placed between quotes as it is.
std::string user_audit_json(std::string_view email, domain::Role role) {
  std::string out = "{\"email\":";
  audit_values_local::append_audit_email(out, email);
  out += ",\"role\":\"";
  out += role.text();
  out += "\"}";
  return out;
}

// For example, {"name","status"} gives {"fields":["name","status"]}, and an empty span gives
// {"fields":[]}.
std::string changed_fields_json(std::span<const std::string> fields) {
  std::string out = "{\"fields\":[";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ",";
    out += '"';
    out += fields[i];
    out += '"';
  }
  out += "]}";
  return out;
}

std::string ownership_transfer_json(const domain::UserId& previous_owner,
                                    const domain::UserId& new_owner,
                                    domain::Role previous_owner_new_role) {
  // Built by concatenation; both ids and the role text go between quotes as they are.
  std::string out = "{\"previous_owner_id\":\"";
  out += previous_owner.view();
  out += "\",\"new_owner_id\":\"";
  out += new_owner.view();
  out += "\",\"previous_owner_new_role\":\"";
  out += previous_owner_new_role.text();
  out += "\"}";
  return out;
}

}  // namespace kestro::app
