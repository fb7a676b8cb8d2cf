-- Access and refresh tokens are both looked up by hash, and the refresh token gets its own
-- sliding expiry. The new columns are required with no default: a table that already holds
-- sessions cannot fill them, so this migration fails there instead of inventing values.
ALTER TABLE kestro.user_sessions
    ADD COLUMN access_token_hash  TEXT        NOT NULL,
    ADD COLUMN refresh_expires_at TIMESTAMPTZ NOT NULL;

-- Both cover revoked sessions too, so a hash can never be reissued.
CREATE UNIQUE INDEX user_sessions_access_token_hash_uidx ON kestro.user_sessions (access_token_hash);
CREATE UNIQUE INDEX user_sessions_refresh_token_hash_uidx ON kestro.user_sessions (refresh_token_hash);
CREATE INDEX user_sessions_refresh_expires_idx ON kestro.user_sessions (refresh_expires_at);

-- TOTP enrolment: the secret sealed under the "mfa_secrets" purpose, Argon2id hashes of the
-- backup codes, and the failure counter with its lock.
CREATE TABLE kestro.user_mfa (
    id                     TEXT        PRIMARY KEY,
    organization_id        TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    user_id                TEXT        NOT NULL REFERENCES kestro.users (id) ON DELETE CASCADE,
    method                 TEXT        NOT NULL DEFAULT 'totp' CHECK (method IN ('totp')),
    secret_envelope        BYTEA       NOT NULL,
    secret_purpose         TEXT        NOT NULL DEFAULT 'mfa_secrets'
                                       CHECK (secret_purpose = 'mfa_secrets'),
    verified_at            TIMESTAMPTZ,
    backup_codes_hashed    TEXT[]      NOT NULL DEFAULT '{}',
    backup_codes_remaining INTEGER     NOT NULL DEFAULT 0 CHECK (backup_codes_remaining >= 0),
    failed_attempts        INTEGER     NOT NULL DEFAULT 0 CHECK (failed_attempts >= 0),
    locked_until           TIMESTAMPTZ,
    created_at             TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at             TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT user_mfa_id_prefix CHECK (id LIKE 'mfa\_%' ESCAPE '\')
);
CREATE UNIQUE INDEX user_mfa_org_user_uidx ON kestro.user_mfa (organization_id, user_id);
CREATE INDEX user_mfa_locked_idx ON kestro.user_mfa (locked_until) WHERE locked_until IS NOT NULL;
CREATE TRIGGER user_mfa_set_updated_at BEFORE UPDATE ON kestro.user_mfa
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();
