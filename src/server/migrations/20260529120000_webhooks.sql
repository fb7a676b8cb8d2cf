-- Outbound webhooks of an organization.
CREATE TABLE kestro.webhooks (
    id              TEXT        PRIMARY KEY,
    organization_id TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    name            TEXT        NOT NULL,
    target_url      TEXT        NOT NULL,
    crypto_purpose  TEXT        NOT NULL DEFAULT 'webhook_secrets'
                                CHECK (crypto_purpose = 'webhook_secrets'),
    secret_envelope BYTEA       NOT NULL,
    secret_prefix   TEXT        NOT NULL DEFAULT '',
    secret_suffix   TEXT        NOT NULL DEFAULT '',
    events          TEXT[]      NOT NULL DEFAULT '{}',
    status          TEXT        NOT NULL DEFAULT 'active'
                                CHECK (status IN ('active', 'paused', 'disabled')),
    last_rotated_at TIMESTAMPTZ,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted_at      TIMESTAMPTZ,
    CONSTRAINT webhooks_id_prefix CHECK (id LIKE 'whk\_%' ESCAPE '\')
);
CREATE INDEX webhooks_org_idx ON kestro.webhooks (organization_id) WHERE deleted_at IS NULL;
CREATE TRIGGER webhooks_set_updated_at BEFORE UPDATE ON kestro.webhooks
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();
COMMENT ON TABLE kestro.webhooks IS
    'Outbound webhooks; the signing secret is stored only sealed in secret_envelope.';
COMMENT ON COLUMN kestro.webhooks.secret_prefix IS
    'First characters of the signing secret, shown as a hint; never the whole secret.';
COMMENT ON COLUMN kestro.webhooks.secret_suffix IS
    'Last characters of the signing secret, shown as a hint; never the whole secret.';

-- One row per queued delivery; retries update the row, never add another.
CREATE TABLE kestro.webhook_deliveries (
    id                 TEXT        PRIMARY KEY,
    webhook_id         TEXT        NOT NULL REFERENCES kestro.webhooks (id) ON DELETE CASCADE,
    event_type         TEXT        NOT NULL,
    payload_summary    JSONB       NOT NULL DEFAULT '{}',
    status             TEXT        NOT NULL DEFAULT 'pending'
                                   CHECK (status IN ('pending', 'succeeded', 'failed', 'retrying', 'dead')),
    attempt_count      INTEGER     NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
    last_attempt_at    TIMESTAMPTZ,
    last_response_code INTEGER,
    last_error         TEXT,
    next_attempt_at    TIMESTAMPTZ,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    completed_at       TIMESTAMPTZ,
    CONSTRAINT webhook_deliveries_id_prefix CHECK (id LIKE 'wdv\_%' ESCAPE '\')
);
CREATE INDEX webhook_deliveries_pending_idx ON kestro.webhook_deliveries (status, next_attempt_at)
    WHERE status IN ('pending', 'retrying');
CREATE INDEX webhook_deliveries_webhook_idx ON kestro.webhook_deliveries (webhook_id, created_at DESC);
COMMENT ON TABLE kestro.webhook_deliveries IS
    'One row per queued delivery; payload_summary never holds secrets, signatures or the full body.';
