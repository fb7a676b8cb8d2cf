-- The owner's spending envelope for the organization; at most one active row per organization.
-- The contents of the two JSON arrays are validated by the application.
CREATE TABLE kestro.instance_financial_caps (
    id               TEXT          PRIMARY KEY,
    organization_id  TEXT          NOT NULL REFERENCES kestro.organizations (id) ON DELETE CASCADE,
    usd_limit        NUMERIC(14,6) NOT NULL CHECK (usd_limit > 0),
    period           TEXT          NOT NULL
                                   CHECK (period IN ('day', 'week', 'month', 'quarter', 'year')),
    alert_thresholds JSONB         NOT NULL DEFAULT '[]',
    alert_channels   JSONB         NOT NULL DEFAULT '[]',
    is_active        BOOLEAN       NOT NULL DEFAULT true,
    created_by       TEXT          NOT NULL REFERENCES kestro.users (id) ON DELETE RESTRICT,
    updated_by       TEXT          NOT NULL REFERENCES kestro.users (id) ON DELETE RESTRICT,
    created_at       TIMESTAMPTZ   NOT NULL DEFAULT now(),
    updated_at       TIMESTAMPTZ   NOT NULL DEFAULT now(),
    CONSTRAINT instance_financial_caps_id_prefix CHECK (id LIKE 'fcp\_%' ESCAPE '\'),
    CONSTRAINT instance_financial_caps_thresholds_array CHECK (jsonb_typeof(alert_thresholds) = 'array'),
    CONSTRAINT instance_financial_caps_channels_array CHECK (jsonb_typeof(alert_channels) = 'array')
);
CREATE UNIQUE INDEX instance_financial_caps_one_active_uidx
    ON kestro.instance_financial_caps (organization_id) WHERE is_active = true;
CREATE INDEX instance_financial_caps_org_idx ON kestro.instance_financial_caps (organization_id);
CREATE TRIGGER instance_financial_caps_set_updated_at BEFORE UPDATE ON kestro.instance_financial_caps
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();

-- Amount used from a cap within one period window.
CREATE TABLE kestro.instance_financial_cap_usage (
    financial_cap_id TEXT          NOT NULL
                                   REFERENCES kestro.instance_financial_caps (id) ON DELETE CASCADE,
    period_start     TIMESTAMPTZ   NOT NULL,
    period_end       TIMESTAMPTZ   NOT NULL,
    used_usd         NUMERIC(14,6) NOT NULL DEFAULT 0 CHECK (used_usd >= 0),
    thresholds_fired JSONB         NOT NULL DEFAULT '[]',
    updated_at       TIMESTAMPTZ   NOT NULL DEFAULT now(),
    PRIMARY KEY (financial_cap_id, period_start),
    CONSTRAINT instance_financial_cap_usage_period CHECK (period_end > period_start),
    CONSTRAINT instance_financial_cap_usage_thresholds_array
        CHECK (jsonb_typeof(thresholds_fired) = 'array')
);
CREATE TRIGGER instance_financial_cap_usage_set_updated_at
    BEFORE UPDATE ON kestro.instance_financial_cap_usage
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();

-- Operational budgets; each optional scope column narrows a budget to one tier, key, user,
-- provider, model or knowledge space. The knowledge-space key arrives with that table.
CREATE TABLE kestro.budgets (
    id                TEXT          PRIMARY KEY,
    organization_id   TEXT          NOT NULL REFERENCES kestro.organizations (id) ON DELETE CASCADE,
    name              TEXT          NOT NULL CHECK (char_length(name) BETWEEN 1 AND 200),
    scope_tier        TEXT          CHECK (scope_tier IS NULL
                                           OR scope_tier IN ('basic', 'fast', 'balanced', 'deep')),
    scope_api_key_id  TEXT          REFERENCES kestro.api_keys (id) ON DELETE CASCADE,
    scope_user_id     TEXT          REFERENCES kestro.users (id) ON DELETE CASCADE,
    scope_provider_id TEXT          REFERENCES kestro.providers (id) ON DELETE CASCADE,
    scope_model_id    TEXT          REFERENCES kestro.models (id) ON DELETE CASCADE,
    scope_kn_space_id TEXT,
    usd_limit         NUMERIC(14,6) NOT NULL CHECK (usd_limit > 0),
    credits_limit     BIGINT        CHECK (credits_limit IS NULL OR credits_limit > 0),
    period            TEXT          NOT NULL
                                    CHECK (period IN ('day', 'week', 'month', 'quarter', 'year')),
    enforcement       TEXT          NOT NULL DEFAULT 'block'
                                    CHECK (enforcement IN ('block', 'alert', 'degrade', 'track_only')),
    alert_thresholds  JSONB         NOT NULL DEFAULT '[]',
    alert_channels    JSONB         NOT NULL DEFAULT '[]',
    is_active         BOOLEAN       NOT NULL DEFAULT true,
    created_by        TEXT          NOT NULL REFERENCES kestro.users (id) ON DELETE RESTRICT,
    updated_by        TEXT          NOT NULL REFERENCES kestro.users (id) ON DELETE RESTRICT,
    created_at        TIMESTAMPTZ   NOT NULL DEFAULT now(),
    updated_at        TIMESTAMPTZ   NOT NULL DEFAULT now(),
    deleted_at        TIMESTAMPTZ,
    CONSTRAINT budgets_id_prefix CHECK (id LIKE 'bgt\_%' ESCAPE '\'),
    CONSTRAINT budgets_thresholds_array CHECK (jsonb_typeof(alert_thresholds) = 'array'),
    CONSTRAINT budgets_channels_array CHECK (jsonb_typeof(alert_channels) = 'array')
);
CREATE INDEX budgets_org_active_idx ON kestro.budgets (organization_id)
    WHERE deleted_at IS NULL AND is_active = true;
CREATE INDEX budgets_org_tier_idx ON kestro.budgets (organization_id, scope_tier)
    WHERE deleted_at IS NULL AND is_active = true AND scope_tier IS NOT NULL;
CREATE INDEX budgets_api_key_idx ON kestro.budgets (scope_api_key_id)
    WHERE scope_api_key_id IS NOT NULL AND deleted_at IS NULL;
CREATE INDEX budgets_provider_idx ON kestro.budgets (scope_provider_id)
    WHERE scope_provider_id IS NOT NULL AND deleted_at IS NULL;
CREATE INDEX budgets_model_idx ON kestro.budgets (scope_model_id)
    WHERE scope_model_id IS NOT NULL AND deleted_at IS NULL;
CREATE TRIGGER budgets_set_updated_at BEFORE UPDATE ON kestro.budgets
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();

-- Amount used from a budget within one period window.
CREATE TABLE kestro.budget_usage (
    budget_id        TEXT          NOT NULL REFERENCES kestro.budgets (id) ON DELETE CASCADE,
    period_start     TIMESTAMPTZ   NOT NULL,
    period_end       TIMESTAMPTZ   NOT NULL,
    used_usd         NUMERIC(14,6) NOT NULL DEFAULT 0 CHECK (used_usd >= 0),
    thresholds_fired JSONB         NOT NULL DEFAULT '[]',
    updated_at       TIMESTAMPTZ   NOT NULL DEFAULT now(),
    PRIMARY KEY (budget_id, period_start),
    CONSTRAINT budget_usage_period CHECK (period_end > period_start),
    CONSTRAINT budget_usage_thresholds_array CHECK (jsonb_typeof(thresholds_fired) = 'array')
);
CREATE TRIGGER budget_usage_set_updated_at BEFORE UPDATE ON kestro.budget_usage
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();

-- One row per request whose cost has been applied; inserting it first, and stopping when it
-- already exists, applies a request's cost at most once.
CREATE TABLE kestro.budget_accounting_events (
    request_id      TEXT          PRIMARY KEY REFERENCES kestro.request_logs (id) ON DELETE CASCADE,
    organization_id TEXT          NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    cost_usd        NUMERIC(14,6) NOT NULL CHECK (cost_usd >= 0),
    applied_at      TIMESTAMPTZ   NOT NULL DEFAULT now()
);
CREATE INDEX budget_accounting_events_org_applied_idx
    ON kestro.budget_accounting_events (organization_id, applied_at DESC);
