-- The model registry: one row per model a provider offers.
CREATE TABLE kestro.models (
    id                TEXT        PRIMARY KEY,
    organization_id   TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    provider_id       TEXT        NOT NULL REFERENCES kestro.providers (id) ON DELETE RESTRICT,
    -- The name sent to the provider.
    external_name     TEXT        NOT NULL,
    display_name      TEXT        NOT NULL,
    capabilities      TEXT[]      NOT NULL DEFAULT '{}',
    modalities        TEXT[]      NOT NULL DEFAULT ARRAY['text']::TEXT[],
    context_window    INTEGER     CHECK (context_window IS NULL OR context_window > 0),
    max_output_tokens INTEGER     CHECK (max_output_tokens IS NULL OR max_output_tokens > 0),
    tier              TEXT        NOT NULL DEFAULT 'balanced'
                                  CHECK (tier IN ('basic', 'fast', 'balanced', 'deep')),
    locality          TEXT        NOT NULL DEFAULT 'cloud' CHECK (locality IN ('local', 'cloud')),
    status            TEXT        NOT NULL DEFAULT 'active'
                                  CHECK (status IN ('active', 'inactive', 'deprecated')),
    metadata          JSONB       NOT NULL DEFAULT '{}',
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted_at        TIMESTAMPTZ,
    CONSTRAINT models_id_prefix CHECK (id LIKE 'mdl\_%' ESCAPE '\')
);
CREATE UNIQUE INDEX models_provider_external_uidx ON kestro.models (provider_id, lower(external_name))
    WHERE deleted_at IS NULL;
CREATE INDEX models_org_status_idx ON kestro.models (organization_id, status) WHERE deleted_at IS NULL;
CREATE TRIGGER models_set_updated_at BEFORE UPDATE ON kestro.models
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();

-- Routing preferences of an organization; ranking is a JSON array.
CREATE TABLE kestro.model_preferences (
    organization_id TEXT        PRIMARY KEY REFERENCES kestro.organizations (id) ON DELETE CASCADE,
    default_mode    TEXT        NOT NULL DEFAULT 'auto' CHECK (default_mode IN ('local', 'cloud', 'auto')),
    default_tier    TEXT        CHECK (default_tier IS NULL
                                       OR default_tier IN ('basic', 'fast', 'balanced', 'deep')),
    ranking         JSONB       NOT NULL DEFAULT '[]',
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE TRIGGER model_preferences_set_updated_at BEFORE UPDATE ON kestro.model_preferences
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();

ALTER TABLE kestro.request_logs
    ADD COLUMN selected_model_id   TEXT  REFERENCES kestro.models (id) ON DELETE SET NULL,
    ADD COLUMN route_decision_json JSONB;
CREATE INDEX request_logs_org_model_started_idx
    ON kestro.request_logs (organization_id, selected_model_id, started_at DESC)
    WHERE selected_model_id IS NOT NULL;
