-- Retention of security events and conversations, and the timestamp indexes the purge jobs scan.
ALTER TABLE kestro.system_config
    ADD COLUMN IF NOT EXISTS security_event_retention_days INTEGER NOT NULL DEFAULT 180;
ALTER TABLE kestro.system_config
    ADD COLUMN IF NOT EXISTS conversation_retention_days INTEGER NOT NULL DEFAULT 30;
ALTER TABLE kestro.system_config ADD CONSTRAINT system_config_security_event_retention_positive
    CHECK (security_event_retention_days > 0);
ALTER TABLE kestro.system_config ADD CONSTRAINT system_config_conversation_retention_positive
    CHECK (conversation_retention_days > 0);

CREATE INDEX IF NOT EXISTS request_logs_started_at_idx ON kestro.request_logs (started_at);
CREATE INDEX IF NOT EXISTS audit_logs_occurred_at_idx ON kestro.audit_logs (occurred_at);
CREATE INDEX IF NOT EXISTS security_events_occurred_at_idx ON kestro.security_events (occurred_at);
CREATE INDEX IF NOT EXISTS conversations_created_at_idx ON kestro.conversations (created_at);
