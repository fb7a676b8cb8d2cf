-- Instance settings in a single row with id 1. No row is seeded: the settings repository creates
-- it on the first write.
CREATE TABLE kestro.system_config (
    id                       BIGINT      NOT NULL DEFAULT 1,
    otlp_enabled             BOOLEAN     NOT NULL DEFAULT false,
    otlp_endpoint            TEXT,
    log_retention_days       INTEGER     NOT NULL DEFAULT 90,
    audit_log_retention_days INTEGER     NOT NULL DEFAULT 365,
    default_locale           TEXT        NOT NULL DEFAULT 'es',
    default_timezone         TEXT        NOT NULL DEFAULT 'UTC',
    created_at               TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at               TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT system_config_pkey PRIMARY KEY (id),
    CONSTRAINT system_config_singleton CHECK (id = 1),
    CONSTRAINT system_config_log_retention_positive CHECK (log_retention_days > 0),
    CONSTRAINT system_config_audit_retention_positive CHECK (audit_log_retention_days > 0)
);
CREATE TRIGGER system_config_set_updated_at BEFORE UPDATE ON kestro.system_config
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();
