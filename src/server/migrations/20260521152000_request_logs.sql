-- One row per gateway request. id is the row's own identifier; request_id is the correlation id
-- the client saw. No prompt or response text is stored.
CREATE TABLE kestro.request_logs (
    id                   TEXT        PRIMARY KEY,
    request_id           TEXT        NOT NULL,
    organization_id      TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    api_key_id           TEXT        REFERENCES kestro.api_keys (id) ON DELETE SET NULL,
    status               TEXT        NOT NULL
                                     CHECK (status IN ('success', 'error', 'rejected', 'cancelled')),
    http_status          INTEGER     NOT NULL CHECK (http_status BETWEEN 100 AND 599),
    error_code           TEXT,
    requested_mode       TEXT        CHECK (requested_mode IS NULL
                                            OR requested_mode IN ('local', 'cloud', 'auto')),
    selected_provider_id TEXT        REFERENCES kestro.providers (id) ON DELETE SET NULL,
    model                TEXT,
    tokens_input         BIGINT      CHECK (tokens_input IS NULL OR tokens_input >= 0),
    tokens_output        BIGINT      CHECK (tokens_output IS NULL OR tokens_output >= 0),
    latency_ms           BIGINT      CHECK (latency_ms IS NULL OR latency_ms >= 0),
    started_at           TIMESTAMPTZ NOT NULL,
    finished_at          TIMESTAMPTZ,
    CONSTRAINT request_logs_id_prefix CHECK (id LIKE 'req\_%' ESCAPE '\')
);
CREATE INDEX request_logs_org_started_idx ON kestro.request_logs (organization_id, started_at DESC);
CREATE INDEX request_logs_org_id_idx ON kestro.request_logs (organization_id, id DESC);
CREATE INDEX request_logs_api_key_started_idx ON kestro.request_logs (api_key_id, started_at DESC)
    WHERE api_key_id IS NOT NULL;
CREATE INDEX request_logs_request_id_idx ON kestro.request_logs (request_id);
