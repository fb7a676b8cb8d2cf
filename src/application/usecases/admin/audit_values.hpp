#pragma once

// The JSON values recorded as the previous and new value of audit entries, as compact JSON
// text. No builder records a secret: credentials and webhooks carry their crypto purpose,
// never the sealed or plain secret; API keys carry neither prefix nor secret.

#include <span>
#include <string>
#include <string_view>

#include "domain/api_key.hpp"
#include "domain/curated_catalog.hpp"
#include "domain/ids.hpp"
#include "domain/knowledge.hpp"
#include "domain/provider.hpp"
#include "domain/role.hpp"
#include "domain/security_policy.hpp"
#include "domain/webhook.hpp"

namespace kestro::app {

// {"label","scopes","ip_allowlist","max_tier","rate_limit_rpm","status"}
std::string api_key_audit_value(const domain::ApiKey& key);
// {"provider_id","label","status","crypto_purpose"}
std::string credential_audit_value(const domain::ProviderCredential& credential);
// {"title","mime_type","size_bytes","status"}
std::string document_audit_value(const domain::Document& document);
// {"name","embedding_model_id"}
std::string knowledge_space_audit_value(const domain::KnowledgeSpace& space);
// {"name","kind","base_url","status"}
std::string provider_audit_value(const domain::Provider& provider);
// The five family modes.
std::string security_policy_audit_value(const domain::SecurityPolicy& policy);
// {"family","name","severity","enabled"}
std::string security_rule_audit_value(const domain::SecurityRule& rule);
// {"name","target_url","events","status","crypto_purpose"}
std::string webhook_audit_value(const domain::Webhook& webhook);
// The synced curated catalog: its version, providers and models in catalog order.
std::string oracle_audit_value(const domain::CuratedCatalog& catalog);

// {"email":"…","role":"…"}, the address escaped as below.
std::string user_audit_json(std::string_view email, domain::Role role);
// {"fields":["…","…"]}; field names never need escaping.
std::string changed_fields_json(std::span<const std::string> fields);
// {"previous_owner_id":"…","new_owner_id":"…","previous_owner_new_role":"…"}
std::string ownership_transfer_json(const domain::UserId& previous_owner,
                                    const domain::UserId& new_owner,
                                    domain::Role previous_owner_new_role);

}  // namespace kestro::app
