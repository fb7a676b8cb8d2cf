-- Token usage and cost of one request; request_id is the request log row's own id.
CREATE TABLE kestro.usage_records (
    id              TEXT          PRIMARY KEY,
    organization_id TEXT          NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    api_key_id      TEXT          REFERENCES kestro.api_keys (id) ON DELETE SET NULL,
    request_id      TEXT          NOT NULL REFERENCES kestro.request_logs (id) ON DELETE CASCADE,
    model_id        TEXT          REFERENCES kestro.models (id) ON DELETE SET NULL,
    provider_id     TEXT          REFERENCES kestro.providers (id) ON DELETE SET NULL,
    tokens_input    INTEGER       NOT NULL DEFAULT 0 CHECK (tokens_input >= 0),
    tokens_output   INTEGER       NOT NULL DEFAULT 0 CHECK (tokens_output >= 0),
    cost_usd        NUMERIC(14,6) NOT NULL DEFAULT 0 CHECK (cost_usd >= 0),
    cost_estimated  BOOLEAN       NOT NULL DEFAULT true,
    occurred_at     TIMESTAMPTZ   NOT NULL,
    CONSTRAINT usage_records_id_prefix CHECK (id LIKE 'usg\_%' ESCAPE '\')
);
CREATE UNIQUE INDEX usage_records_request_uidx ON kestro.usage_records (request_id);
CREATE INDEX usage_records_org_occurred_idx ON kestro.usage_records (organization_id, occurred_at DESC);
CREATE INDEX usage_records_api_key_idx ON kestro.usage_records (api_key_id, occurred_at DESC)
    WHERE api_key_id IS NOT NULL;
CREATE INDEX usage_records_model_idx ON kestro.usage_records (organization_id, model_id, occurred_at DESC)
    WHERE model_id IS NOT NULL;
