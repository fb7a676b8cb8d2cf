-- One policy per organization: the mode of each guardrail family. A column's default is the mode
-- that applies to an organization that never saved a policy.
CREATE TABLE kestro.security_policies (
    organization_id       TEXT        NOT NULL,
    pii_mode              TEXT        NOT NULL DEFAULT 'redact',
    prompt_injection_mode TEXT        NOT NULL DEFAULT 'block',
    content_safety_mode   TEXT        NOT NULL DEFAULT 'log',
    rag_exfiltration_mode TEXT        NOT NULL DEFAULT 'block',
    output_policy_mode    TEXT        NOT NULL DEFAULT 'log',
    settings              JSONB       NOT NULL DEFAULT '{}',
    created_at            TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at            TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT security_policies_pkey PRIMARY KEY (organization_id),
    CONSTRAINT security_policies_org_fk FOREIGN KEY (organization_id)
        REFERENCES kestro.organizations (id) ON DELETE CASCADE,
    CONSTRAINT security_policies_pii_mode_check
        CHECK (pii_mode IN ('off', 'log', 'block', 'redact')),
    CONSTRAINT security_policies_prompt_injection_mode_check
        CHECK (prompt_injection_mode IN ('off', 'log', 'block', 'redact')),
    CONSTRAINT security_policies_content_safety_mode_check
        CHECK (content_safety_mode IN ('off', 'log', 'block', 'redact')),
    CONSTRAINT security_policies_rag_exfiltration_mode_check
        CHECK (rag_exfiltration_mode IN ('off', 'log', 'block', 'redact')),
    CONSTRAINT security_policies_output_policy_mode_check
        CHECK (output_policy_mode IN ('off', 'log', 'block', 'redact')),
    CONSTRAINT security_policies_settings_object CHECK (jsonb_typeof(settings) = 'object')
);
CREATE TRIGGER security_policies_set_updated_at BEFORE UPDATE ON kestro.security_policies
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();

-- Concrete rules within one guardrail family; pattern is opaque here and read by the scanner.
CREATE TABLE kestro.security_rules (
    id              TEXT        NOT NULL,
    organization_id TEXT        NOT NULL,
    family          TEXT        NOT NULL,
    name            TEXT        NOT NULL,
    pattern         TEXT,
    config          JSONB       NOT NULL DEFAULT '{}',
    severity        TEXT        NOT NULL DEFAULT 'medium',
    enabled         BOOLEAN     NOT NULL DEFAULT true,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT security_rules_pkey PRIMARY KEY (id),
    CONSTRAINT security_rules_id_prefix CHECK (id LIKE 'srl\_%' ESCAPE '\'),
    CONSTRAINT security_rules_org_fk FOREIGN KEY (organization_id)
        REFERENCES kestro.organizations (id) ON DELETE CASCADE,
    CONSTRAINT security_rules_family_check
        CHECK (family IN ('pii', 'prompt_injection', 'content_safety', 'rag_exfiltration',
                          'output_policy')),
    CONSTRAINT security_rules_name_length CHECK (char_length(name) BETWEEN 1 AND 200),
    CONSTRAINT security_rules_config_object CHECK (jsonb_typeof(config) = 'object'),
    CONSTRAINT security_rules_severity_check
        CHECK (severity IN ('info', 'low', 'medium', 'high', 'critical'))
);
CREATE INDEX security_rules_family_idx ON kestro.security_rules (organization_id, family)
    WHERE enabled;
CREATE INDEX security_rules_org_idx ON kestro.security_rules (organization_id);
-- Names are unique per family regardless of letter case; other families may reuse them.
CREATE UNIQUE INDEX security_rules_org_family_name_uidx
    ON kestro.security_rules (organization_id, family, lower(name));
CREATE TRIGGER security_rules_set_updated_at BEFORE UPDATE ON kestro.security_rules
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();
