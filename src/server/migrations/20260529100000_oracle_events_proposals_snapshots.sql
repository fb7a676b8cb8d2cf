-- Records of the curated model catalog. Events and snapshots belong to the instance; proposals
-- to an organization.

CREATE TABLE kestro.oracle_events (
    id          TEXT        PRIMARY KEY,
    source      TEXT        NOT NULL,
    kind        TEXT        NOT NULL,
    payload     JSONB       NOT NULL,
    severity    TEXT        NOT NULL DEFAULT 'info'
                            CHECK (severity IN ('info', 'low', 'medium', 'high', 'critical')),
    received_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT oracle_events_id_prefix CHECK (id LIKE 'orc\_%' ESCAPE '\')
);
CREATE INDEX oracle_events_received_idx ON kestro.oracle_events (received_at DESC);

-- Proposed changes to an organization's catalog awaiting a decision. A proposal outlives the
-- event that prompted it.
CREATE TABLE kestro.catalog_change_proposals (
    id              TEXT        PRIMARY KEY,
    organization_id TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE CASCADE,
    oracle_event_id TEXT        REFERENCES kestro.oracle_events (id) ON DELETE SET NULL,
    summary         TEXT        NOT NULL,
    diff            JSONB       NOT NULL,
    status          TEXT        NOT NULL DEFAULT 'pending'
                                CHECK (status IN ('pending', 'approved', 'rejected', 'applied', 'expired')),
    decided_by      TEXT        REFERENCES kestro.users (id) ON DELETE SET NULL,
    decided_at      TIMESTAMPTZ,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT catalog_change_proposals_id_prefix CHECK (id LIKE 'prp\_%' ESCAPE '\')
);
CREATE INDEX catalog_change_proposals_status_idx
    ON kestro.catalog_change_proposals (organization_id, status, created_at DESC);
CREATE TRIGGER catalog_change_proposals_set_updated_at BEFORE UPDATE ON kestro.catalog_change_proposals
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();

-- Each fetched release of the signed catalog, at most one row per version.
CREATE TABLE kestro.catalog_snapshots (
    id           TEXT        PRIMARY KEY,
    version      TEXT        NOT NULL,
    fetched_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    source_url   TEXT        NOT NULL,
    signature    TEXT        NOT NULL,
    payload_hash TEXT        NOT NULL,
    applied      BOOLEAN     NOT NULL DEFAULT false,
    CONSTRAINT catalog_snapshots_id_prefix CHECK (id LIKE 'snp\_%' ESCAPE '\')
);
CREATE UNIQUE INDEX catalog_snapshots_version_uidx ON kestro.catalog_snapshots (version);
CREATE INDEX catalog_snapshots_fetched_idx ON kestro.catalog_snapshots (fetched_at DESC);
