-- Grants and denials of single capabilities on top of a user's role. The application validates
-- the key against its catalogue; the table checks only its shape. Expired rows stay and are
-- ignored by the resolver.
CREATE TABLE kestro.user_capability_overrides (
    id              TEXT        PRIMARY KEY,
    organization_id TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    user_id         TEXT        NOT NULL REFERENCES kestro.users (id) ON DELETE CASCADE,
    capability_key  TEXT        NOT NULL,
    effect          TEXT        NOT NULL CHECK (effect IN ('grant', 'deny')),
    reason          TEXT        NOT NULL CHECK (char_length(reason) BETWEEN 1 AND 500),
    granted_by      TEXT        NOT NULL REFERENCES kestro.users (id) ON DELETE RESTRICT,
    expires_at      TIMESTAMPTZ,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT user_capability_overrides_id_prefix CHECK (id LIKE 'cap\_%' ESCAPE '\'),
    CONSTRAINT user_capability_overrides_key_format
        CHECK (capability_key ~ '^[a-z][a-z0-9_]{1,63}$')
);
-- One override per user and capability, expired or not.
CREATE UNIQUE INDEX user_capability_overrides_org_user_cap_uidx
    ON kestro.user_capability_overrides (organization_id, user_id, capability_key);
CREATE INDEX user_capability_overrides_user_idx
    ON kestro.user_capability_overrides (organization_id, user_id);
CREATE INDEX user_capability_overrides_capability_idx
    ON kestro.user_capability_overrides (capability_key);
CREATE TRIGGER user_capability_overrides_set_updated_at BEFORE UPDATE ON kestro.user_capability_overrides
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();
